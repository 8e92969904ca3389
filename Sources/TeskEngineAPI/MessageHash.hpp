#pragma once

// Hashing and equality of API messages for unordered containers. Two messages
// are equal when every field is, presence and kept unknown fields included;
// equal messages encode to the same deterministic bytes, so they hash alike.

#include <functional>
#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

namespace tesk {

struct MessageHash {
    size_t operator()(const google::protobuf::Message& message) const {
        std::string bytes;
        {
            google::protobuf::io::StringOutputStream stream(&bytes);
            google::protobuf::io::CodedOutputStream output(&stream);
            output.SetSerializationDeterministic(true);
            message.SerializeToCodedStream(&output);
        }
        return std::hash<std::string>()(message.GetDescriptor()->full_name() + '\0' + bytes);
    }
};

struct MessageEqual {
    bool operator()(const google::protobuf::Message& a, const google::protobuf::Message& b) const {
        return google::protobuf::util::MessageDifferencer::Equals(a, b);
    }
};

}  // namespace tesk
