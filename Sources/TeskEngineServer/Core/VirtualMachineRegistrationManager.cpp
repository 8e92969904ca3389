/*
 * Tracks runners between their launch and their registration, and keeps starts and deletes of the
 * same machine apart. A start adds an entry with a token and then waits, which launches the
 * process; the runner's registration signals the entry with that token. The wait ends on the
 * signal, the process's end, cancellation or the deadline, and takes the entry off the list. One
 * mutex guards both the list and the names being deleted, and one condition variable announces
 * changes to either.
 */
#include "TeskEngineServer/Core/VirtualMachineRegistrationManager.hpp"

#include <array>
#include <chrono>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "TeskEngineAPI/GRPCStatus.hpp"
#include "TeskEngineCore/Foundation/SHA256.hpp"
#include "TeskEngineServer/Core/RunnerSettings.hpp"

namespace tesk::server {

namespace {
// How often a wait looks at its call's cancellation, which has no wake-up.
constexpr auto cancellationPoll = std::chrono::milliseconds(50);

bool sameToken(const std::string& expected, const std::optional<std::string>& given) {
    // Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both; its
    // time does not depend on where they differ. A missing token never matches.
    return given && given->size() == expected.size() &&
           CRYPTO_memcmp(given->data(), expected.data(), expected.size()) == 0;
}
}  // namespace

std::string VirtualMachineRegistrationManagerError::errorMessage() const {
    switch (kind_) {
        case Kind::alreadyExists: return "VM " + name_ + " already added to registration list.";
        case Kind::doesNotExist: return "VM " + name_ + " not in registration list.";
        case Kind::timeout: return "Timed out waiting for VM " + name_ + " to start.";
        case Kind::failed: return "VM " + name_ + " failed to start.";
        case Kind::mismatch: return "Registration does not match the runner started for VM " + name_;
    }
    return {};
}

std::string VirtualMachineRegistrationManager::newToken() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("cannot make a registration token");
    }
    return hexEncode(bytes.data(), bytes.size());
}

VirtualMachineRegistrationManager& VirtualMachineRegistrationManager::shared() {
    // Never deleted, so process callbacks that hold this pointer stay valid until the process
    // exits.
    static VirtualMachineRegistrationManager* instance = new VirtualMachineRegistrationManager();
    return *instance;
}

void VirtualMachineRegistrationManager::add(const std::string& name, std::shared_ptr<AsyncProcessProtocol> process,
                                            std::string token) {
    std::lock_guard lock(mutex_);
    // A second start under a pending name is refused and the first entry stays untouched.
    if (list_.count(name)) throw Error(Error::Kind::alreadyExists, name);
    list_.emplace(name, RegistrationItem{std::move(process), std::move(token), false});
    changed_.notify_all();
}

void VirtualMachineRegistrationManager::remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    list_.erase(name);
    changed_.notify_all();
}

void VirtualMachineRegistrationManager::signal(const std::string& name, const std::optional<std::string>& token) {
    std::lock_guard lock(mutex_);
    auto it = list_.find(name);
    if (it == list_.end()) throw Error(Error::Kind::doesNotExist, name);
    // A wrong token leaves the entry unsignalled, so the real runner can still register.
    if (!sameToken(it->second.token, token)) throw Error(Error::Kind::mismatch, name);
    it->second.signalled = true;
    changed_.notify_all();
}

size_t VirtualMachineRegistrationManager::pendingCount() const {
    std::lock_guard lock(mutex_);
    return list_.size();
}

int32_t VirtualMachineRegistrationManager::wait(const std::string& name, double timeout, const Cancelled& cancelled) {
    std::shared_ptr<AsyncProcessProtocol> process;
    {
        std::unique_lock lock(mutex_);
        auto it = list_.find(name);
        if (it == list_.end()) throw Error(Error::Kind::doesNotExist, name);
        // This shared copy keeps the process usable after the mutex is released and the entry
        // erased.
        process = it->second.process;
        // A Delete of this machine that runs now finishes first.
        while (deleting_.count(name)) {
            if (cancelled && cancelled()) {
                list_.erase(name);
                changed_.notify_all();
                throw TaskCancellationError();
            }
            changed_.wait_for(lock, cancellationPoll);
        }
    }
    try {
        // Launched without the mutex held, so other machines' calls are not blocked meanwhile. If
        // it throws, the entry goes, which frees the name for another start or a delete.
        process->run();
    } catch (...) {
        remove(name);
        throw;
    }
    process->whenFinished([this] {
        // Taking the mutex keeps this wake-up from falling between the waiter's look at the
        // outcome and its sleep.
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    });

    // Counted from after the launch, so time spent waiting for a delete does not use up the
    // timeout.
    const auto deadline = std::chrono::steady_clock::now() + RunnerSettings::duration(timeout);
    std::unique_lock lock(mutex_);
    auto finish = [&] {
        list_.erase(name);
        changed_.notify_all();
    };
    while (true) {
        auto it = list_.find(name);
        // Checked before the outcome: a runner that registered and then exited still counts as
        // started.
        if (it != list_.end() && it->second.signalled) {
            finish();
            return process->processIdentifier();
        }
        if (auto outcome = process->outcome()) {
            finish();
            // An outcome holding an exception is rethrown; an exit without one before registration
            // is a failure, unless the call was cancelled.
            if (*outcome) std::rethrow_exception(*outcome);
            if (cancelled && cancelled()) throw TaskCancellationError();
            throw Error(Error::Kind::failed, name);
        }
        if (cancelled && cancelled()) {
            finish();
            throw TaskCancellationError();
        }
        auto now = std::chrono::steady_clock::now();
        // The negated test also catches NaN; such a timeout, like zero, gets one pass of the
        // checks above and no sleep.
        if (!(timeout > 0) || now >= deadline) {
            finish();
            throw Error(Error::Kind::timeout, name);
        }
        auto next = now + cancellationPoll;
        // With a cancellation check and 20 ms left, this sleeps 20 ms rather than 50; without one,
        // it sleeps until a notification or the deadline.
        changed_.wait_until(lock, cancelled && next < deadline ? next : deadline);
    }
}

VirtualMachineRegistrationManager::DeleteGuard VirtualMachineRegistrationManager::beginDelete(
    const std::string& name, const Cancelled& cancelled) {
    std::unique_lock lock(mutex_);
    // Waits out a pending start as well as another delete. The test and the insertion below share
    // one lock, so two deletes cannot both claim the name.
    while (list_.count(name) || deleting_.count(name)) {
        if (cancelled && cancelled()) throw TaskCancellationError();
        changed_.wait_for(lock, cancellationPoll);
    }
    deleting_.insert(name);
    return DeleteGuard(this, name);
}

VirtualMachineRegistrationManager::DeleteGuard::~DeleteGuard() {
    // A guard without a manager holds no claim to release.
    if (!manager_) return;
    std::lock_guard lock(manager_->mutex_);
    manager_->deleting_.erase(name_);
    manager_->changed_.notify_all();
}

}  // namespace tesk::server
