#pragma once

// Joins a waiting Start with the Register call of the runner it launched, and
// keeps a Start and a Delete of one machine name from overlapping.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "TeskEngineCore/Foundation/TeskEngineError.hpp"
#include "TeskEngineServer/Core/AsyncProcess.hpp"

namespace tesk::server {

class VirtualMachineRegistrationManagerError : public TeskEngineError {
public:
    enum class Kind { alreadyExists, doesNotExist, timeout, failed, mismatch };
    VirtualMachineRegistrationManagerError(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
    Kind kind() const { return kind_; }
    const std::string& name() const { return name_; }
    std::string errorMessage() const override;

private:
    Kind kind_;
    std::string name_;
};

class VirtualMachineRegistrationManager {
public:
    using Error = VirtualMachineRegistrationManagerError;
    // True once the call that waits has been cancelled.
    using Cancelled = std::function<bool()>;

    static VirtualMachineRegistrationManager& shared();
    // A fresh token for one runner: 32 random bytes as hex.
    static std::string newToken();

    // Fails with alreadyExists when a Start for the name waits already. The
    // token is what the runner must present when it registers.
    void add(const std::string& name, std::shared_ptr<AsyncProcessProtocol> process, std::string token);
    void remove(const std::string& name);
    // Completes the waiting Start. Fails with doesNotExist when none waits,
    // and with mismatch (completing nothing) when the token is not the one
    // its runner was given.
    void signal(const std::string& name, const std::optional<std::string>& token);
    // Launches the entry's process once no Delete of the name runs, then
    // waits for its registration, its exit or the timeout (seconds, on a
    // monotonic clock), whichever comes first; returns the process id. The
    // entry is gone when this returns or fails. A cancelled call fails with
    // TaskCancellationError.
    int32_t wait(const std::string& name, double timeout, const Cancelled& cancelled = {});

    // Held by a Delete for its whole run: taken once no Start of the name is
    // pending and no other Delete of it runs.
    class DeleteGuard {
    public:
        DeleteGuard(DeleteGuard&& other) noexcept : manager_(other.manager_), name_(std::move(other.name_)) {
            other.manager_ = nullptr;
        }
        DeleteGuard(const DeleteGuard&) = delete;
        DeleteGuard& operator=(const DeleteGuard&) = delete;
        DeleteGuard& operator=(DeleteGuard&&) = delete;
        ~DeleteGuard();

    private:
        friend class VirtualMachineRegistrationManager;
        DeleteGuard(VirtualMachineRegistrationManager* manager, std::string name)
            : manager_(manager), name_(std::move(name)) {}
        VirtualMachineRegistrationManager* manager_;
        std::string name_;
    };
    // Fails with TaskCancellationError when cancelled while it waits.
    DeleteGuard beginDelete(const std::string& name, const Cancelled& cancelled = {});

    // Entries waiting now (for tests).
    size_t pendingCount() const;

private:
    struct RegistrationItem {
        std::shared_ptr<AsyncProcessProtocol> process;
        std::string token;
        bool signalled = false;
    };

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, RegistrationItem> list_;
    std::set<std::string> deleting_;
};

}  // namespace tesk::server
