/*
 * Gets a connected, checked socket first and only then builds a channel on it, so a failed check
 * throws before gRPC is involved.
 */
#include "TeskEngineAPI/PeerChannel.hpp"

#include <cerrno>

#include <grpcpp/create_channel_posix.h>

#include "TeskEngineCore/Foundation/PeerSocket.hpp"

namespace tesk {

std::shared_ptr<grpc::Channel> makePeerChannel(const std::string& socketPath, const std::vector<uid_t>& trustedUsers,
                                               const grpc::ChannelArguments& arguments) {
    FileDescriptor fd = connectToTrustedPeer(socketPath, trustedUsers);
    // The channel owns the descriptor from here on.
    auto channel = grpc::CreateCustomInsecureChannelFromFd("unix:" + socketPath, fd.release(), arguments);
    // A null channel brings no errno with it, so EIO is reported.
    if (!channel) throw PeerSocketError::cannotConnect(socketPath, EIO);
    return channel;
}

}  // namespace tesk
