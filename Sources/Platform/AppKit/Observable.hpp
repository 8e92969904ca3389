#pragma once

// Observable objects for the declarative views: an object announces that it
// will change before each write of an observed property, and each property
// also publishes its own new values. Observers run synchronously on the
// writing thread, which is the main thread.

#include <functional>
#include <list>
#include <memory>
#include <utility>

#include "Platform/AppKit/MainThread.hpp"

namespace tesk::platform {

// Keeps a subscription alive; dropping it ends the subscription.
using Cancellable = std::shared_ptr<void>;

template <typename... Args>
class Subject {
public:
    using Handler = std::function<void(const Args&...)>;

    [[nodiscard]] Cancellable sink(Handler handler) {
        auto entry = std::make_shared<Handler>(std::move(handler));
        handlers_->push_back(entry);
        std::weak_ptr<std::list<std::weak_ptr<Handler>>> list = handlers_;
        return std::shared_ptr<void>(nullptr, [list, entry](void*) mutable {
            entry.reset();
            if (auto l = list.lock()) l->remove_if([](const auto& w) { return w.expired(); });
        });
    }

    void send(const Args&... args) {
        // Handlers may subscribe or cancel while being told.
        auto snapshot = *handlers_;
        for (auto& weak : snapshot)
            if (auto handler = weak.lock()) (*handler)(args...);
    }

private:
    std::shared_ptr<std::list<std::weak_ptr<Handler>>> handlers_ = std::make_shared<std::list<std::weak_ptr<Handler>>>();
};

class ObservableObject {
public:
    ObservableObject() = default;
    ObservableObject(const ObservableObject&) = delete;
    ObservableObject& operator=(const ObservableObject&) = delete;
    virtual ~ObservableObject() = default;

    Subject<>& objectWillChange() { return objectWillChange_; }

private:
    Subject<> objectWillChange_;
};

// An observed property: every write, also of an equal value, first tells
// the owner's observers, then publishes the new value and stores it.
template <typename T>
class Published {
public:
    Published(ObservableObject& owner, T initial) : owner_(owner), value_(std::move(initial)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& get() const {
        TESK_ASSERT_MAIN_THREAD();
        return value_;
    }
    void set(T value) {
        TESK_ASSERT_MAIN_THREAD();
        owner_.objectWillChange().send();
        publisher_.send(value);
        value_ = std::move(value);
    }
    // In-place change, announced like a write.
    template <typename F>
    void modify(F&& change) {
        T copy = get();
        change(copy);
        set(std::move(copy));
    }
    Subject<T>& publisher() { return publisher_; }

private:
    ObservableObject& owner_;
    T value_;
    Subject<T> publisher_;
};

}  // namespace tesk::platform
