#pragma once

// RunVZService against the runner's machine and the shared window state.
// Handlers run on gRPC's threads; what lives on the main thread is reached
// there, and every such wait ends when the call is cancelled.

#include <atomic>
#include <memory>

#include "TeskEngineAPI/RunVZServiceProvider.hpp"

namespace tesk::runvz {

class VirtualMachine;

class RunVZProvider : public RunVZServiceProvider {
public:
    // cancelling turns true when the server's shutdown stops waiting for
    // running calls.
    RunVZProvider(VirtualMachine& vm, std::shared_ptr<const std::atomic<bool>> cancelling);

    Empty stop(const Empty& request, ServerCallContext& context) override;
    Empty console(const Empty& request, ServerCallContext& context) override;
    RunVZInfo info(const Empty& request, ServerCallContext& context) override;
    Empty restart(const Empty& request, ServerCallContext& context) override;
    Empty repartition(const RunVZRepartitionRequest& request, ServerCallContext& context) override;

private:
    VirtualMachine& vm_;
    std::shared_ptr<const std::atomic<bool>> cancelling_;
};

}  // namespace tesk::runvz
