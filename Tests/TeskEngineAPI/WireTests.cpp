// The byte encodings, names and schema of the engine and runner APIs that the
// three programs (and outside clients) rely on.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <unordered_set>

#include "api.pb.h"
#include "runvz.pb.h"
#include "Support/TestSupport.hpp"
#include "TeskEngineAPI/MessageHash.hpp"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

using tesk::test::hex;
using tesk::test::unhex;

// Keeps "not given" apart from zero: nullopt leaves the optional field out, while 0 sets it and
// puts 10 00 on the wire. The name takes the first five bytes, 0a 03 76 6d 31.
std::string vm1EditWithCPU(std::optional<int32_t> cpu) {
    VirtualMachineEditRequest request;
    request.set_vm_name("vm1");
    if (cpu) {
        request.set_cpu(*cpu);
    }
    return request.SerializeAsString();
}

// The message is built inside the function, so a case carries its own setup, and the label tells
// which one failed.
struct EncodingCase {
    const char* label;
    std::function<std::string()> encode;
    const char* expectedHex;
};

TEST(WireEncoding, MessagesEncodeToTheExpectedBytes) {
    // A record starts with a tag, the field number shifted left by three plus the wire type. So 0a
    // is field 1 with a length (1*8+2), 20 is field 4 as a varint (4*8+0), and 09 is field 1 as
    // eight fixed bytes (1*8+1).
    const std::vector<EncodingCase> cases = {
        {"new pull response", [] { return ImagePullResponse().SerializeAsString(); }, ""},
        {"pull response current 1 total 0",
         [] {
             // Only field 1 appears: total has implicit presence, so its zero is left out and a
             // reader cannot tell it from unset.
             ImagePullResponse r;
             r.set_current(1);
             return r.SerializeAsString();
         },
         "0801"},
        {"pull request insecure set to false",
         [] {
             // An optional field is written once it has been set, even to its default, which gives
             // 20 00 instead of nothing.
             ImagePullRequest r;
             r.set_insecure(false);
             return r.SerializeAsString();
         },
         "2000"},
        {"pull request insecure unset", [] { return ImagePullRequest().SerializeAsString(); }, ""},
        {"pull request with empty auth config",
         [] {
             // Calling the mutable accessor is enough to make the submessage present. It has no
             // content, so it is a tag and a zero length.
             ImagePullRequest r;
             r.mutable_auth_config();
             return r.SerializeAsString();
         },
         "1a00"},
        {"pull request, all fields in number order",
         [] {
             // The setters run in reverse on purpose, to show that call order does not reach the
             // wire. The auth config has length 6, two records of three bytes each, and the empty
             // local name is still written as 12 00 because it was set.
             ImagePullRequest r;
             r.set_clean_cache(false);
             r.set_insecure(true);
             r.mutable_auth_config()->set_password("p");
             r.mutable_auth_config()->set_username("u");
             r.set_local_name("");
             r.set_name("n");
             return r.SerializeAsString();
         },
         "0a016e" "1200" "1a06" "0a0175" "120170" "2001" "2800"},
        {"empty image list", [] { return ImageListResponse().SerializeAsString(); }, ""},
        {"edit with cpu 0", [] { return vm1EditWithCPU(0); }, "0a03766d311000"},
        {"edit without cpu", [] { return vm1EditWithCPU(std::nullopt); }, "0a03766d31"},
        {"edit with cpu -1 as a ten-byte varint", [] { return vm1EditWithCPU(-1); },
         "0a03766d3110ffffffffffffffffff01"},
        {"start with graphical console false",
         [] {
             // Field 3 is optional, so false is sent as 18 00 and stays distinct from a request
             // that says nothing about the console.
             VirtualMachineStartRequest r;
             r.set_name("vm1");
             r.set_graphical_console(false);
             return r.SerializeAsString();
         },
         "0a03766d311800"},
        {"start with two mounts as two records",
         [] {
             // Strings are not packed: each element repeats the tag 32 (6*8+2) and has its own
             // length of 3.
             VirtualMachineStartRequest r;
             r.add_mounts("a:b");
             r.add_mounts("c:d");
             return r.SerializeAsString();
         },
         "3203613a62" "3203633a64"},
        {"list item with cpu 0 and metadata absent",
         [] {
             // Here cpu has implicit presence, unlike in the edit request, so a zero leaves no
             // bytes at all.
             VirtualMachineListItem r;
             r.set_cpu(0);
             return r.SerializeAsString();
         },
         ""},
        {"list item with empty metadata",
         [] {
             // An empty metadata text differs from absent metadata, so it costs a tag and a zero
             // length.
             VirtualMachineListItem r;
             r.set_metadata("");
             return r.SerializeAsString();
         },
         "1200"},
        {"repartition vm1 to 80",
         [] {
             // 80 is 0x50 and fits in one varint byte after the tag 10 of field 2.
             VirtualMachineRepartitionRequest r;
             r.set_name("vm1");
             r.set_disk_size_gb(80);
             return r.SerializeAsString();
         },
         "0a03766d311050"},
        {"install progress 0.5",
         [] {
             // The double 0.5 is 0x3fe0000000000000, written with its lowest byte first.
             VirtualMachineInstallResponse r;
             r.set_fractioncompleted(0.5);
             return r.SerializeAsString();
         },
         "09000000000000e03f"},
        {"install progress 0",
         [] {
             // Positive zero is the default of a field with implicit presence, so a stream's first
             // progress message can be empty.
             VirtualMachineInstallResponse r;
             r.set_fractioncompleted(0.0);
             return r.SerializeAsString();
         },
         ""},
        {"install progress negative zero",
         [] {
             // Negative zero compares equal to zero but has its sign bit set. The default check
             // looks at the bits, so the value is written and the last byte is 80.
             VirtualMachineInstallResponse r;
             r.set_fractioncompleted(-0.0);
             return r.SerializeAsString();
         },
         "090000000000000080"},
        {"runner info without address", [] { return RunVZInfo().SerializeAsString(); }, ""},
        {"runner repartition to 0",
         [] {
             // With implicit presence a request for size 0 is the same empty message as one that
             // names no size.
             RunVZRepartitionRequest r;
             r.set_disk_size_gb(0);
             return r.SerializeAsString();
         },
         ""},
        {"runner repartition to the largest size",
         [] {
             // 64 bits at seven per byte need ten bytes: nine ff bytes and a last 01. The cpu
             // value -1 above gives the same ten, because a negative int32 is sign-extended to 64
             // bits first.
             RunVZRepartitionRequest r;
             r.set_disk_size_gb(UINT64_MAX);
             return r.SerializeAsString();
         },
         "08ffffffffffffffffff01"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(c.encode()), c.expectedHex) << c.label;
    }
}

TEST(WireDecoding, UnknownAndMistypedFieldsAreKeptAndWrittenBackAfterKnownOnes) {
    // Field 9 arrives before field 5; it is written back after it.
    ImagePullRequest request;
    // The tag 48 is field 9, which this message does not define, and 28 is field 5, clean_cache.
    // The unknown record is kept beside the known fields, so a program with an older schema can
    // pass a message on without losing data.
    ASSERT_TRUE(request.ParseFromString(unhex("0a016e" "4801" "2801")));
    EXPECT_EQ(request.name(), "n");
    EXPECT_TRUE(request.clean_cache());
    EXPECT_EQ(hex(request.SerializeAsString()), "0a016e" "2801" "4801");

    // Field 3 as a varint does not fit the message field.
    ImagePullRequest mistyped;
    // Tag 18 is field 3 with wire type 0, but auth_config needs a length. The record is stored as
    // unknown instead of failing the parse, so the field stays absent and the bytes survive.
    ASSERT_TRUE(mistyped.ParseFromString(unhex("1801")));
    EXPECT_FALSE(mistyped.has_auth_config());
    EXPECT_EQ(hex(mistyped.SerializeAsString()), "1801");

    // A message without fields keeps every record of another message.
    VirtualMachineStartRequest start;
    start.set_name("vm1");
    start.set_vnc_port(5900);
    start.add_mounts("a:b");
    // All three records become unknown fields here. They arrived in field order and are written
    // back in arrival order, which is why the two encodings match exactly.
    VirtualMachineListRequest empty;
    ASSERT_TRUE(empty.ParseFromString(start.SerializeAsString()));
    EXPECT_EQ(empty.SerializeAsString(), start.SerializeAsString());
}

TEST(WireDecoding, RepeatedAndSingularFieldsFollowArrivalOrder) {
    VirtualMachineStartRequest request;
    // name twice (the later wins), mounts "a" then "b", options merged.
    ASSERT_TRUE(request.ParseFromString(unhex("0a0178" "320161" "0a0179" "320162")));
    // A singular scalar is overwritten by each later record, "x" and then "y", while the repeated
    // field appends even though the records are interleaved.
    EXPECT_EQ(request.name(), "y");
    ASSERT_EQ(request.mounts_size(), 2);
    EXPECT_EQ(request.mounts(0), "a");
    EXPECT_EQ(request.mounts(1), "b");

    VirtualMachineCreateRequest create;
    // Two records for the same submessage are merged, not replaced: the first holds cpu 2 (08 02),
    // the second memory 4 (10 04), and both values remain.
    ASSERT_TRUE(create.ParseFromString(unhex("1a020802" "1a021004")));
    EXPECT_EQ(create.options().cpu(), 2);
    EXPECT_EQ(create.options().memory(), 4);

    ImageListResponse list;
    // Zero bytes are a valid message in which each field has its default, so an empty list needs
    // no special answer.
    ASSERT_TRUE(list.ParseFromString(""));
    EXPECT_EQ(list.list_size(), 0);
}

TEST(WireDecoding, SameShapedMessagesDecodeAsEachOther) {
    VirtualMachineStopRequest stop;
    stop.set_name("vm1");
    VirtualMachineRegisterRequest reg;
    reg.set_name("vm1");
    // The encoding carries no message name. Both types have a string as field 1, so nothing in the
    // bytes tells a stop from a register; the method path has to.
    EXPECT_EQ(stop.SerializeAsString(), reg.SerializeAsString());
    VirtualMachineRegisterRequest decoded;
    ASSERT_TRUE(decoded.ParseFromString(stop.SerializeAsString()));
    EXPECT_EQ(decoded.name(), "vm1");
    // Shows that the record landed in the known field and was not just carried along as unknown.
    EXPECT_TRUE(decoded.GetReflection()->GetUnknownFields(decoded).empty());
}

TEST(WireDecoding, MalformedBytesFailToDecode) {
    // The first two end while a varint value is still expected, and the third announces five bytes
    // but has one. The fourth is framed correctly and fails on the text check of string fields.
    // The last announces a five-byte submessage with nothing after it.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"truncated varint", "08"},
        {"truncated ten-byte varint", "10ffffffff"},
        {"length past the end", "0a05ab"},
        {"string that is not UTF-8", "0a01ff"},
        {"nested message with a bad length", "1a05"},
    };
    for (const auto& [label, bytes] : cases) {
        ImagePullRequest request;
        EXPECT_FALSE(request.ParseFromString(unhex(bytes))) << label;
    }
}

TEST(WireEquality, PresenceAndUnknownFieldsTakePart) {
    ImagePullRequest unset;
    ImagePullRequest setFalse;
    setFalse.set_insecure(false);
    // The getter gives the same false for both messages, so presence is all that separates them in
    // the next comparison.
    EXPECT_FALSE(setFalse.insecure());
    EXPECT_FALSE(MessageDifferencer::Equals(unset, setFalse));

    ImagePullRequest withAuth;
    withAuth.mutable_auth_config();
    // A submessage that is present but empty differs from an absent one, although reading its
    // fields gives the same defaults.
    EXPECT_FALSE(MessageDifferencer::Equals(unset, withAuth));
    EXPECT_TRUE(withAuth.auth_config().username().empty());

    ImagePullRequest withUnknown;
    ASSERT_TRUE(withUnknown.ParseFromString(unhex("4801")));
    // Unknown fields count in the comparison, so a message from a newer peer does not equal one
    // that lacks the extra record.
    EXPECT_FALSE(MessageDifferencer::Equals(unset, withUnknown));
    ImagePullRequest sameUnknown;
    ASSERT_TRUE(sameUnknown.ParseFromString(unhex("4801")));
    EXPECT_TRUE(MessageDifferencer::Equals(withUnknown, sameUnknown));

    VirtualMachineInstallRequest install;
    // Reading an absent submessage yields its default instance and does not create it. A caller
    // must therefore test has_options() or the inner has_cpu() to learn whether a value was given.
    EXPECT_FALSE(install.has_options());
    EXPECT_FALSE(install.options().has_cpu());
}

TEST(WireEquality, HashingAgreesWithEquality) {
    ImagePullRequest unset;
    ImagePullRequest setFalse;
    setFalse.set_insecure(false);
    ImagePullRequest sameAsUnset = unset;
    ImagePullRequest withUnknown;
    ASSERT_TRUE(withUnknown.ParseFromString(unhex("4801")));
    // Four messages go in, but the copy equals the first, so three remain. A hash that ignored
    // presence or unknown fields would still be valid; one that differed for equal messages would
    // break the lookup.
    std::unordered_set<ImagePullRequest, tesk::MessageHash, tesk::MessageEqual> set = {unset, setFalse, sameAsUnset,
                                                                                       withUnknown};
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(tesk::MessageHash()(unset), tesk::MessageHash()(sameAsUnset));

    // A copy is a value of its own.
    sameAsUnset.set_name("changed");
    EXPECT_TRUE(unset.name().empty());
    // The set holds its own copies, so renaming the local message leaves the stored ones and their
    // hashes as they were.
    EXPECT_EQ(set.count(unset), 1u);
}

TEST(WireJSON, NamesFollowTheProtocolBufferRule) {
    VirtualMachineOptions options;
    // An underscore is dropped and the letter after it capitalized. The field name display_d_p_i
    // is split letter by letter so that the JSON name comes out as displayDPI.
    options.set_display_d_p_i(144);
    std::string json;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(options, &json).ok());
    EXPECT_EQ(json, R"({"displayDPI":144})");

    ImageListItem item;
    item.set_image_i_d("abc");
    item.set_space_used("1 GB");
    // Starts from an empty string, so the comparison does not depend on whether the converter
    // appends or overwrites.
    json.clear();
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(item, &json).ok());
    EXPECT_EQ(json, R"({"imageID":"abc","spaceUsed":"1 GB"})");

    VirtualMachineInstallResponse progress;
    // The C++ accessor is all lower case, but the schema name is already in camel case and passes
    // through unchanged.
    progress.set_fractioncompleted(0.25);
    json.clear();
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(progress, &json).ok());
    EXPECT_EQ(json, R"({"fractionCompleted":0.25})");

    // These are read from the descriptors, without building a message. An acronym written as one
    // word gets just one capital: disk_size_gb becomes diskSizeGb, and reuse_machine_id becomes
    // reuseMachineId.
    const std::vector<std::tuple<const Descriptor*, const char*, const char*>> names = {
        {VirtualMachineCreateRequest::descriptor(), "reuse_machine_id", "reuseMachineId"},
        {VirtualMachineRepartitionRequest::descriptor(), "disk_size_gb", "diskSizeGb"},
        {RunVZRepartitionRequest::descriptor(), "disk_size_gb", "diskSizeGb"},
        {VirtualMachineListItem::descriptor(), "display_d_p_i", "displayDPI"},
        {VirtualMachineEditRequest::descriptor(), "mac_address", "macAddress"},
        {ImageServiceAuthConfig::descriptor(), "username", "username"},
        {ImagePullRequest::descriptor(), "local_name", "localName"},
    };
    for (const auto& [descriptor, field, jsonName] : names) {
        const FieldDescriptor* fd = descriptor->FindFieldByName(field);
        // Must stop the test here, because the next line dereferences the pointer; a renamed field
        // would otherwise crash the run.
        ASSERT_NE(fd, nullptr) << descriptor->name() << "." << field;
        EXPECT_EQ(fd->json_name(), jsonName) << descriptor->name() << "." << field;
    }
}

// One line per message: its full name, then each field as
// "number name type presence".
std::string describe(const Descriptor* d) {
    std::string out = d->full_name() + ":";
    for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        out += " " + std::to_string(f->number()) + " " + f->name() + " ";
        // For a message field type_name() would only say "message", so the full name of the
        // message type is used to pin down which one it is.
        out += f->type() == FieldDescriptor::TYPE_MESSAGE ? f->message_type()->full_name() : f->type_name();
        // The order of the tests matters. A repeated message also has the message type, and a
        // singular message also has presence, so each narrower case is taken first. The list field
        // thus reads "1 list ImageListItem repeated".
        if (f->is_repeated()) {
            out += " repeated";
        } else if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
            out += " message";
        } else if (f->has_presence()) {
            // Separates a field that remembers being set, such as insecure, from one whose default
            // value is indistinguishable from unset, such as name.
            out += " optional";
        } else {
            out += " implicit";
        }
        out += ";";
    }
    return out;
}

// Follows declaration order, all top-level messages first and then the methods of each service, so
// moving a declaration changes the text too. Nested types and enums get no lines of their own.
std::string describeFile(const google::protobuf::FileDescriptor* file) {
    std::string out = "package '" + file->package() + "'\n";
    for (int i = 0; i < file->message_type_count(); ++i) {
        out += describe(file->message_type(i)) + "\n";
    }
    for (int i = 0; i < file->service_count(); ++i) {
        const auto* service = file->service(i);
        for (int m = 0; m < service->method_count(); ++m) {
            const auto* method = service->method(m);
            // The first part is the path a gRPC client calls. With an empty package the service's
            // full name is its bare name, as in "/ImageService/Pull"; adding a package would
            // change each path and break existing clients.
            out += "/" + service->full_name() + "/" + method->name() + " " + method->input_type()->full_name() +
                   " -> " + method->output_type()->full_name() + (method->server_streaming() ? " stream" : "") +
                   (method->client_streaming() ? " client-stream" : "") + "\n";
        }
    }
    return out;
}

TEST(WireSchema, EngineAPIMessagesAndMethods) {
    // The whole schema is compared as one text, so a changed number, name, type, presence or
    // streaming mode shows up as a differing line. A deliberate schema change has to be made here
    // as well. A message without fields ends at its colon, as VirtualMachineListRequest does.
    EXPECT_EQ(describeFile(ImagePullRequest::descriptor()->file()),
              R"(package ''
ImageListResponse: 1 list ImageListItem repeated;
ImageListItem: 1 image string implicit; 2 tag string implicit; 3 image_i_d string implicit; 4 space_used string implicit; 5 size string implicit;
ImageServiceAuthConfig: 1 username string implicit; 2 password string implicit;
ImagePullRequest: 1 name string implicit; 2 local_name string optional; 3 auth_config ImageServiceAuthConfig message; 4 insecure bool optional; 5 clean_cache bool optional;
ImagePullResponse: 1 current int64 implicit; 2 total int64 implicit;
ImageDeleteRequest: 1 image_name string implicit;
ImageCopyRequest: 1 source_image string implicit; 2 destination_image string implicit;
ImagePushRequest: 1 local_name string implicit; 2 remote_name string implicit; 3 auth_config ImageServiceAuthConfig message; 4 insecure bool optional; 5 archive bool optional;
ImagePushResponse: 1 current int64 implicit; 2 total int64 implicit;
ImageDownloadLatestIPSWResponse: 1 current int64 implicit; 2 total int64 implicit;
VirtualMachineStartRequest: 1 name string implicit; 2 vnc_port int32 optional; 3 graphical_console bool optional; 4 dynamic_resolution bool optional; 5 recovery bool optional; 6 mounts string repeated; 7 net_interface string optional; 8 attached_disks string repeated;
VirtualMachineStartResponse: 1 pid int32 implicit;
VirtualMachineStopRequest: 1 name string implicit;
VirtualMachineConsoleRequest: 1 name string implicit;
VirtualMachineListRequest:
VirtualMachineListItem: 1 name string implicit; 2 metadata string optional; 3 cpu int32 implicit; 4 memory int32 implicit; 5 mac_address string implicit; 6 display_width int32 implicit; 7 display_height int32 implicit; 8 display_d_p_i int32 implicit; 9 ip string implicit; 10 state string implicit;
VirtualMachineListResponse: 1 list VirtualMachineListItem repeated;
VirtualMachineDeleteRequest: 1 name string implicit; 2 force bool optional;
VirtualMachineSaveRequest: 1 vm_name string implicit; 2 image_name string implicit;
VirtualMachineEditRequest: 1 vm_name string implicit; 2 cpu int32 optional; 3 memory int32 optional; 4 mac_address string optional; 5 metadata string optional; 6 display_width int32 optional; 7 display_height int32 optional; 8 display_d_p_i int32 optional;
VirtualMachineCloneRequest: 1 source_name string implicit; 2 destination_name string implicit; 3 reuse_machine_id bool optional;
VirtualMachineOptions: 1 cpu int32 optional; 2 memory int32 optional; 3 mac_address string optional; 4 metadata string optional; 5 display_width int32 optional; 6 display_height int32 optional; 7 display_d_p_i int32 optional;
VirtualMachineInstallRequest: 1 name string implicit; 2 options VirtualMachineOptions message; 3 ipsw string implicit; 4 disk_size int32 optional;
VirtualMachineInstallResponse: 1 fractionCompleted double implicit;
VirtualMachineCreateRequest: 1 name string implicit; 2 image string implicit; 3 options VirtualMachineOptions message; 4 clean_cache bool optional; 5 reuse_machine_id bool optional;
VirtualMachineRestartRequest: 1 name string implicit;
VirtualMachineRepartitionRequest: 1 name string implicit; 2 disk_size_gb uint64 implicit;
VirtualMachineRegisterRequest: 1 name string implicit;
/SystemService/Ping google.protobuf.Empty -> google.protobuf.Empty
/ImageService/Pull ImagePullRequest -> ImagePullResponse stream
/ImageService/Delete ImageDeleteRequest -> google.protobuf.Empty
/ImageService/Copy ImageCopyRequest -> google.protobuf.Empty
/ImageService/List google.protobuf.Empty -> ImageListResponse
/ImageService/Push ImagePushRequest -> ImagePushResponse stream
/ImageService/DownloadLatestIPSW google.protobuf.Empty -> ImageDownloadLatestIPSWResponse stream
/VirtualMachineService/Start VirtualMachineStartRequest -> VirtualMachineStartResponse
/VirtualMachineService/Stop VirtualMachineStopRequest -> google.protobuf.Empty
/VirtualMachineService/List VirtualMachineListRequest -> VirtualMachineListResponse
/VirtualMachineService/Delete VirtualMachineDeleteRequest -> google.protobuf.Empty
/VirtualMachineService/Save VirtualMachineSaveRequest -> google.protobuf.Empty
/VirtualMachineService/Edit VirtualMachineEditRequest -> google.protobuf.Empty
/VirtualMachineService/Clone VirtualMachineCloneRequest -> google.protobuf.Empty
/VirtualMachineService/Install VirtualMachineInstallRequest -> VirtualMachineInstallResponse stream
/VirtualMachineService/Create VirtualMachineCreateRequest -> google.protobuf.Empty
/VirtualMachineService/Console VirtualMachineConsoleRequest -> google.protobuf.Empty
/VirtualMachineService/Restart VirtualMachineRestartRequest -> google.protobuf.Empty
/VirtualMachineService/Repartition VirtualMachineRepartitionRequest -> google.protobuf.Empty
/VirtualMachineRegistrationService/Register VirtualMachineRegisterRequest -> google.protobuf.Empty
)");
}

TEST(WireSchema, RunnerAPIMessagesAndMethods) {
    // The two APIs have separate schema files. The runner's repartition request carries the size
    // as field 1, the engine's as field 2 after the name, so the bytes of one cannot be forwarded
    // as the other.
    EXPECT_EQ(describeFile(RunVZInfo::descriptor()->file()),
              R"(package ''
RunVZInfo: 1 ip string implicit;
RunVZRepartitionRequest: 1 disk_size_gb uint64 implicit;
/RunVZService/Stop google.protobuf.Empty -> google.protobuf.Empty
/RunVZService/Console google.protobuf.Empty -> google.protobuf.Empty
/RunVZService/Info google.protobuf.Empty -> RunVZInfo
/RunVZService/Restart google.protobuf.Empty -> google.protobuf.Empty
/RunVZService/Repartition RunVZRepartitionRequest -> google.protobuf.Empty
)");
}

}  // namespace
