#pragma once

// Every gRPC client of ours reaches its server through one connection that
// connectToTrustedPeer made and checked: the channel is built on that
// descriptor and never reconnects, so no later call can reach another
// socket put at the path meanwhile. Once the connection breaks, every call
// on the channel fails with UNAVAILABLE; a caller that wants to go on makes
// a new channel, which is checked again.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

namespace tesk {

// Throws PeerSocketError when the socket cannot be reached or is served by
// a user outside `trustedUsers`.
std::shared_ptr<grpc::Channel> makePeerChannel(const std::string& socketPath, const std::vector<uid_t>& trustedUsers,
                                               const grpc::ChannelArguments& arguments = grpc::ChannelArguments());

}  // namespace tesk
