// Threads: all session state belongs to `executor`. Calls from providers
// arrive through a SessionLink, which posts them there and drops them when
// their session is over (the generation changed) or the manager is gone (its
// weak reference expired). The applier lives on `settingsExecutor`; it is
// handed there for every apply and finally for the revert, so the revert of
// a stopped session runs after every apply that was queued before it.
#include "zavo/netext/session_manager.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace zavo::netext {

using control::ErrorCode;
using control::makeError;

namespace {

// Calls the callback once; when dropped uncalled, answers "no data" on the
// manager's executor, so a provider that forgets a message never leaves the
// app waiting.
class MessageOnce {
public:
    MessageOnce(asio::any_io_executor executor, std::function<void(std::optional<Bytes>)> callback)
        : executor_(std::move(executor)), callback_(std::move(callback)) {}
    // A second copy would hold the same callback and could answer again, so users share one
    // instance through a shared_ptr and the last reference to go runs the destructor.
    MessageOnce(const MessageOnce&) = delete;
    MessageOnce& operator=(const MessageOnce&) = delete;
    ~MessageOnce() {
        // The lambda takes the callback with it, so the answer does not depend on this object,
        // which is gone by the time the handler runs.
        if (callback_) asio::post(executor_, [callback = std::move(callback_)] { callback(std::nullopt); });
    }
    void call(std::optional<Bytes> response) {
        if (!callback_) return;
        asio::post(executor_, [callback = std::move(callback_), response = std::move(response)]() mutable {
            callback(std::move(response));
        });
        // A moved-from std::function is in an unspecified state. Without this reset, the test in a
        // second call() or in the destructor might still pass and answer twice.
        callback_ = nullptr;
    }

private:
    asio::any_io_executor executor_;
    std::function<void(std::optional<Bytes>)> callback_;
};

// Ended providers are destroyed here, one after another, never on the
// manager's loop: a provider's teardown may wait for a thread of its own that
// is stuck (a name lookup that gets no answer), and the loop serves everyone.
class Reaper {
public:
    // The thread may enter run() at once, so thread_ is declared last: the mutex, condition, queue
    // and flag it uses are constructed by then.
    Reaper() : thread_([this] { run(); }) {}
    // Blocks until the queue is drained, because done_ does not discard entries. With two
    // providers waiting, run() destroys both, finds the queue empty, returns, and join() comes
    // back.
    ~Reaper() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    void retire(std::unique_ptr<TunnelProvider> provider) {
        if (!provider) return;
        {
            std::lock_guard lock(mutex_);
            dying_.push_back(std::move(provider));
        }
        wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            // The predicate is tested before sleeping, so a notify that arrives while the lock is
            // released for a teardown is not lost.
            wake_.wait(lock, [this] { return done_ || !dying_.empty(); });
            // An empty queue after the wait means done_ is set, since the wait would otherwise
            // have gone on.
            if (dying_.empty()) return;
            auto provider = std::move(dying_.front());
            dying_.pop_front();
            // Destruction happens with the lock released, so retire() can append without waiting
            // for a slow teardown. The explicit reset() matters: left to the end of the loop body,
            // the provider would be destroyed with the lock held again.
            lock.unlock();
            provider.reset();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::unique_ptr<TunnelProvider>> dying_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

class TunnelSessionManager::Impl : public std::enable_shared_from_this<Impl> {
public:
    explicit Impl(Dependencies dependencies) : deps_(std::move(dependencies)) {}

    ~Impl() {
        // The process is ending (or a test is): the recorded state lets the
        // next start undo whatever is still applied.
        if (session_) retire(std::move(session_->provider));
    }

    // Takes ownership of an ended provider. A retire hook in the dependencies replaces the reaper
    // thread when it is set.
    void retire(std::unique_ptr<TunnelProvider> provider) {
        if (deps_.retire) {
            deps_.retire(std::move(provider));
        } else {
            reaper_.retire(std::move(provider));
        }
    }

    // One run of a tunnel, from startTunnel to sessionEnded. There is no disconnected value to
    // store: the absence of a session stands for it. The identifier is a copy, so a session can
    // still be matched after its configuration has left the store.
    struct Session {
        uid_t owner = 0;
        std::string identifier;
        // Tag carried by every callback made for this session. If session 4 has ended and session
        // 5 runs, a late answer tagged 4 fails the comparison and is dropped instead of acting on
        // session 5.
        uint64_t generation = 0;
        VPNStatus status = VPNStatus::connecting;
        std::optional<int64_t> connectedDate;
        std::unique_ptr<TunnelProvider> provider;
        std::unique_ptr<TunnelSettingsApplier> applier;
        // Set by finishSession and not cleared again. The status cannot replace it, because a
        // failed start is torn down while the status is still connecting.
        bool tearingDown = false;
        bool stillWanted = false;  // ended by the service's own shutdown
        std::optional<PlatformError> error;
        std::unique_ptr<asio::steady_timer> stopTimer;
    };

    class SessionLink : public TunnelProvider::Host {
    public:
        SessionLink(std::weak_ptr<Impl> manager, asio::any_io_executor executor, uint64_t generation)
            : manager_(std::move(manager)), executor_(std::move(executor)), generation_(generation) {}

        void setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                                      TunnelProvider::SettingsCompletion completion) override {
            // The handler captures copies of the members rather than the link itself, so it does
            // not need the link to exist when it runs. A request that finds the manager gone is
            // still answered, with notRunning, so the provider's completion is not left open.
            asio::post(executor_, [manager = manager_, generation = generation_, settings = std::move(settings),
                                   completion = std::move(completion)]() mutable {
                if (auto self = manager.lock()) {
                    self->applySettings(generation, std::move(settings), std::move(completion));
                } else if (completion) {
                    completion(makeError(ErrorCode::notRunning));
                }
            });
        }

        // Each change carries its own value: reading the flag later would
        // fold a quick on-and-off into no change at all.
        void reassertingChanged(bool reasserting) override {
            asio::post(executor_, [manager = manager_, generation = generation_, reasserting] {
                if (auto self = manager.lock()) self->updateReasserting(generation, reasserting);
            });
        }

        void cancelTunnel(std::optional<PlatformError> error) override {
            asio::post(executor_, [manager = manager_, generation = generation_, error = std::move(error)]() mutable {
                if (auto self = manager.lock()) self->providerCancelled(generation, std::move(error));
            });
        }

    private:
        std::weak_ptr<Impl> manager_;
        asio::any_io_executor executor_;
        uint64_t generation_;
    };

    // ---- configurations ----------------------------------------------------------

    std::vector<ConfigurationWithStatus> loadAll(uid_t owner) const {
        std::vector<ConfigurationWithStatus> result;
        for (const auto& configuration : deps_.store->configurations(owner)) {
            result.push_back({configuration, connectionOf(owner, configuration.identifier)});
        }
        return result;
    }

    std::variant<TunnelConfiguration, PlatformError> save(uid_t owner, TunnelConfiguration configuration) {
        return deps_.store->save(owner, std::move(configuration));
    }

    std::optional<PlatformError> remove(uid_t owner, std::string_view identifier) {
        if (deps_.store->find(owner, identifier) == nullptr) return makeError(ErrorCode::notFound);
        // This only begins the stop. The session lives on until the provider answers or the
        // timeout passes, by then normally without a stored configuration.
        if (isSessionOf(owner, identifier)) beginStop(StopReason::configurationRemoved, std::nullopt);
        if (auto error = deps_.store->remove(owner, identifier)) return error;
        lastErrors_.erase(std::string(identifier));
        return std::nullopt;
    }

    std::variant<ConnectionInfo, PlatformError> status(uid_t owner, std::string_view identifier) const {
        // The session counts as well as the store: a configuration removed while its tunnel is
        // stopping still reports disconnecting here, and notFound once the session has ended.
        if (deps_.store->find(owner, identifier) == nullptr && !isSessionOf(owner, identifier)) {
            return makeError(ErrorCode::notFound);
        }
        return connectionOf(owner, identifier);
    }

    // ---- tunnel --------------------------------------------------------------------

    std::optional<PlatformError> startTunnel(uid_t owner, std::string_view identifier,
                                             std::optional<ProviderDictionary> options) {
        const TunnelConfiguration* configuration = deps_.store->find(owner, identifier);
        if (configuration == nullptr) return makeError(ErrorCode::notFound);
        if (tunnelOfAnotherOwner(owner)) return makeError(ErrorCode::tunnelOfAnotherUser);
        // One session at a time, and the same configuration is no exception: starting a tunnel
        // that is already up or still disconnecting gives this error. The owner check comes first,
        // so another user's tunnel gets its own code.
        if (session_) return makeError(ErrorCode::anotherTunnelRunning);
        if (!configuration->enabled) return makeError(ErrorCode::configurationDisabled);
        if (!configuration->protocolConfiguration) return makeError(ErrorCode::invalidConfiguration);
        const auto& protocol = *configuration->protocolConfiguration;
        // Made before any state changes, so an unknown provider leaves the session, the last error
        // and the wanted tunnel as they were.
        auto provider = deps_.providers.make(protocol.providerBundleIdentifier);
        if (!provider) return makeError(ErrorCode::noProvider);

        session_ = std::make_unique<Session>();
        Session& session = *session_;
        session.owner = owner;
        session.identifier = configuration->identifier;
        session.generation = ++generation_;
        session.provider = std::move(provider);
        // A new attempt forgets the previous failure; otherwise a later disconnect without an
        // error would show the old one.
        lastErrors_.erase(session.identifier);
        if (deps_.wantedChanged) deps_.wantedChanged(WantedTunnel{owner, session.identifier});
        // The link holds a weak reference to the manager. A strong one would form a cycle, since
        // the manager owns the session, which owns the provider.
        session.provider->attach(owner, protocol,
                                 std::make_shared<SessionLink>(weak_from_this(), deps_.executor, session.generation));
        // A new session is already in the connecting state, so setStatus(connecting) would see no
        // change and send nothing.
        publish();

        // The completion may come from any thread, at most once counts.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        session.provider->startTunnel(
            std::move(options), [manager = weak_from_this(), executor = deps_.executor, generation = session.generation,
                                 answered](std::optional<PlatformError> error) {
                // exchange returns the previous value: the first caller gets false and goes on,
                // later ones get true and leave. The flag is behind a shared_ptr so that copies of
                // this function object share it.
                if (answered->exchange(true)) return;
                asio::post(executor, [manager, generation, error = std::move(error)]() mutable {
                    if (auto self = manager.lock()) self->startFinished(generation, std::move(error));
                });
            });
        // Success means that the provider was asked to start, not that the tunnel is up. A failure
        // after this point reaches subscribers as a disconnected status carrying
        // lastDisconnectError.
        return std::nullopt;
    }

    std::optional<PlatformError> stopTunnel(uid_t owner, std::string_view identifier) {
        if (deps_.store->find(owner, identifier) == nullptr && !isSessionOf(owner, identifier)) {
            return makeError(ErrorCode::notFound);
        }
        // Stopping a configuration that is known but idle succeeds without doing anything, and so
        // does a repeated stop. The return does not wait for the tunnel to end.
        if (isSessionOf(owner, identifier)) beginStop(StopReason::userInitiated, std::nullopt);
        return std::nullopt;
    }

    // Makes no owner check: it stops the current session whoever started it.
    void stopAnyTunnel() {
        if (session_) beginStop(StopReason::userInitiated, std::nullopt);
    }

    bool tunnelOfAnotherOwner(uid_t owner) const { return session_ && session_->owner != owner; }

    // Errors found up front are passed to the callback inside this call, while the provider's
    // answer is posted, so a caller must be ready for both. Messages are accepted while the tunnel
    // is still connecting.
    void sendProviderMessage(uid_t owner, std::string_view identifier, Bytes data, MessageCallback callback) {
        if (deps_.store->find(owner, identifier) == nullptr && !isSessionOf(owner, identifier)) {
            callback(makeError(ErrorCode::notFound));
            return;
        }
        if (!isSessionOf(owner, identifier) || session_->tearingDown ||
            session_->status == VPNStatus::disconnecting) {
            callback(makeError(ErrorCode::notRunning));
            return;
        }
        auto once = std::make_shared<MessageOnce>(
            deps_.executor, [callback = std::move(callback)](std::optional<Bytes> response) mutable {
                callback(MessageResult(std::move(response)));
            });
        // The provider's function holds the shared MessageOnce. If all copies are destroyed
        // uncalled, the last reference goes and the app gets an empty response.
        session_->provider->handleAppMessage(std::move(data),
                                             [once](std::optional<Bytes> response) { once->call(std::move(response)); });
    }

    // ---- subscriptions ---------------------------------------------------------------

    SubscriptionID subscribe(uid_t owner, EventCallback callback) {
        // Identifiers start at 1 and are not reused, so a stale one passed to unsubscribe cannot
        // remove a newer subscriber.
        const auto id = ++lastSubscription_;
        subscribers_.emplace(id, Subscriber{owner, std::move(callback)});
        return id;
    }

    void unsubscribe(SubscriptionID id) { subscribers_.erase(id); }

    void shutdown(std::function<void()> done) {
        if (!session_) {
            asio::post(deps_.executor, std::move(done));
            return;
        }
        // Kept until sessionEnded runs it. When a stop is already under way, beginStop below
        // returns early and `done` waits for that stop.
        idle_ = std::move(done);
        // Stopped while connecting or connected: its user still wants it. One
        // already on its way out (stopped by its user) is not.
        if (!session_->tearingDown && session_->status != VPNStatus::disconnecting) session_->stillWanted = true;
        beginStop(StopReason::serviceShutdown, std::nullopt);
    }

private:
    struct Subscriber {
        uid_t owner;
        EventCallback callback;
    };

    bool isSessionOf(uid_t owner, std::string_view identifier) const {
        return session_ && session_->owner == owner && session_->identifier == identifier;
    }

    ConnectionInfo connectionOf(uid_t owner, std::string_view identifier) const {
        ConnectionInfo info;
        if (isSessionOf(owner, identifier)) {
            info.status = session_->status;
            // The stored date survives into disconnecting but is shown in these two states only,
            // the ones in which the tunnel counts as up.
            if (session_->status == VPNStatus::connected || session_->status == VPNStatus::reasserting) {
                info.connectedDate = session_->connectedDate;
            }
            return info;
        }
        info.status = VPNStatus::disconnected;
        if (const auto it = lastErrors_.find(std::string(identifier)); it != lastErrors_.end()) {
            info.lastDisconnectError = it->second;
        }
        return info;
    }

    // Tells the session owner's subscribers the session's current status.
    void publish() {
        if (!session_) return;
        notify(session_->owner, session_->identifier);
    }

    // Takes owner and identifier as arguments because sessionEnded calls it after session_ has
    // been emptied; connectionOf then yields disconnected and the recorded error. A subscriber
    // removed by an earlier callback of the same round still receives this event, as its copy is
    // in the list.
    void notify(uid_t owner, const std::string& identifier) {
        const control::StatusEvent event{identifier, connectionOf(owner, identifier)};
        // A callback may unsubscribe (its connection closed); iterate a copy.
        std::vector<EventCallback> callbacks;
        for (const auto& [id, subscriber] : subscribers_) {
            if (subscriber.owner == owner) callbacks.push_back(subscriber.callback);
        }
        for (const auto& callback : callbacks) callback(event);
    }

    void setStatus(VPNStatus status) {
        // Repeating a status sends no event. The caller must have checked that a session exists.
        if (session_->status == status) return;
        session_->status = status;
        publish();
    }

    void startFinished(uint64_t generation, std::optional<PlatformError> error) {
        if (!session_ || session_->generation != generation || session_->status != VPNStatus::connecting ||
            session_->tearingDown) {
            return;  // stopped meanwhile; the stop decides what happens
        }
        if (error) {
            session_->error = std::move(error);
            // A provider whose start failed is not asked to stop. The status stays connecting
            // until sessionEnded, so subscribers see connecting followed by disconnected, with no
            // disconnecting between.
            finishSession();
            return;
        }
        // Set before setStatus, which publishes at once and would otherwise send an event without
        // the date.
        session_->connectedDate = deps_.now();
        // A provider may have begun reasserting while it was connecting. updateReasserting ignores
        // that state, so the flag is read from the provider here.
        setStatus(session_->provider->reasserting() ? VPNStatus::reasserting : VPNStatus::connected);
    }

    void updateReasserting(uint64_t generation, bool reasserting) {
        if (!session_ || session_->generation != generation || !session_->provider) return;
        // Only one of these two lines can act, since they need opposite values of the flag. In any
        // state other than connected and reasserting the change is ignored.
        if (session_->status == VPNStatus::connected && reasserting) setStatus(VPNStatus::reasserting);
        if (session_->status == VPNStatus::reasserting && !reasserting) setStatus(VPNStatus::connected);
    }

    void providerCancelled(uint64_t generation, std::optional<PlatformError> error) {
        if (!session_ || session_->generation != generation) return;
        if (session_->status == VPNStatus::connecting && !session_->tearingDown) {
            // A provider that gives up during its start failed to start.
            session_->error = std::move(error);
            beginStop(StopReason::providerFailed, std::nullopt);
            return;
        }
        // If a stop is already in progress, beginStop returns before it stores the error, so a
        // provider that cancels while the user is stopping it does not turn that stop into a
        // failure.
        beginStop(StopReason::providerFailed, std::move(error));
    }

    // Asks the provider to stop; the session ends when it has, or when it
    // took longer than the stop timeout.
    void beginStop(StopReason reason, std::optional<PlatformError> error) {
        // The first reason wins: later stops leave the provider, the timer and the error alone.
        if (!session_ || session_->tearingDown || session_->status == VPNStatus::disconnecting) return;
        if (error) session_->error = std::move(error);
        // Changed before the provider is asked, so a subscriber that calls stop from inside this
        // event meets the check above, and a start that completes late is ignored by
        // startFinished.
        setStatus(VPNStatus::disconnecting);
        const auto generation = session_->generation;
        // Armed before stopTunnel is called, so a provider that does not answer is covered from
        // the beginning.
        session_->stopTimer = std::make_unique<asio::steady_timer>(deps_.executor, deps_.stopTimeout);
        session_->stopTimer->async_wait([manager = weak_from_this(), generation](std::error_code ec) {
            // Cancelling delivers an error code here. A timer that had already expired when it was
            // cancelled arrives without one; the tearingDown and generation checks in
            // providerStopped catch that case.
            if (ec) return;
            if (auto self = manager.lock()) self->providerStopped(generation);
        });
        auto answered = std::make_shared<std::atomic<bool>>(false);
        session_->provider->stopTunnel(reason, [manager = weak_from_this(), executor = deps_.executor, generation,
                                                answered] {
            if (answered->exchange(true)) return;
            asio::post(executor, [manager, generation] {
                if (auto self = manager.lock()) self->providerStopped(generation);
            });
        });
    }

    void providerStopped(uint64_t generation) {
        // The provider's answer and the timeout both lead here. Whichever comes first finishes the
        // session, and the other finds tearingDown set or the session replaced.
        if (!session_ || session_->generation != generation || session_->tearingDown) return;
        finishSession();
    }

    // Undoes the settings on their executor, then ends the session here.
    void finishSession() {
        Session& session = *session_;
        // Set first, because the applier is moved away below: from now on applySettings refuses,
        // so it cannot create a second applier for a session that is ending.
        session.tearingDown = true;
        if (session.stopTimer) session.stopTimer->cancel();
        auto finish = [manager = weak_from_this(), executor = deps_.executor, generation = session.generation] {
            asio::post(executor, [manager, generation] {
                if (auto self = manager.lock()) self->sessionEnded(generation);
            });
        };
        if (session.applier) {
            // The task takes the applier over, so it is destroyed on the settings executor before
            // finish() reports back. keepGuard is worked out now, on the manager's executor, and
            // not when the task runs.
            asio::post(deps_.settingsExecutor, [applier = std::move(session.applier), finish,
                                                keepGuard = session.stillWanted || (deps_.keepGuardWhenEnded &&
                                                                                    deps_.keepGuardWhenEnded())]() mutable {
                if (keepGuard) {
                    applier->revertKeepingGuard();
                } else {
                    applier->revert();
                }
                applier.reset();
                finish();
            });
        } else {
            finish();
        }
    }

    void sessionEnded(uint64_t generation) {
        if (!session_ || session_->generation != generation) return;
        // Moved out first, so that everything called below, subscribers included, finds no session
        // and may start a new one.
        auto session = std::move(session_);
        // Recorded before notify, which reads it through connectionOf.
        if (session->error) lastErrors_[session->identifier] = *session->error;
        // When the service itself shut the tunnel down, the last reported wanted tunnel is left
        // standing.
        if (!session->stillWanted && deps_.wantedChanged) deps_.wantedChanged(std::nullopt);
        retire(std::move(session->provider));
        notify(session->owner, session->identifier);
        if (idle_) {
            // Taken out of the member before the call, so it runs once and `done` may set a new
            // one.
            auto done = std::move(idle_);
            idle_ = nullptr;
            done();
        }
    }

    void applySettings(uint64_t generation, std::optional<TunnelNetworkSettings> settings,
                       TunnelProvider::SettingsCompletion completion) {
        // Only tearingDown refuses here: settings that arrive while the provider is still
        // disconnecting are applied and later reverted with the rest.
        if (!session_ || session_->generation != generation || session_->tearingDown) {
            if (completion) completion(makeError(ErrorCode::notRunning));
            return;
        }
        if (!session_->applier) {
            // Nothing has been applied yet, so there is nothing to undo and no applier is created.
            // A session that ends in this state also skips the settings executor.
            if (!settings) {
                if (completion) completion(std::nullopt);
                return;
            }
            session_->applier = deps_.makeApplier();
        }
        // The raw pointer stays valid for the task: finishSession hands ownership to a task posted
        // later to the same executor, which must therefore run its tasks one at a time and in
        // order.
        TunnelSettingsApplier* applier = session_->applier.get();
        asio::post(deps_.settingsExecutor, [applier, executor = deps_.executor, settings = std::move(settings),
                                            completion = std::move(completion)]() mutable {
            std::optional<PlatformError> result;
            if (settings) {
                if (auto failure = applier->apply(*settings)) result = control::settingsError(*failure);
            } else {
                // Empty settings undo what was applied but keep the applier, so the provider can
                // send new settings in the same session.
                applier->revert();
            }
            if (completion) {
                // The outcome goes back to the manager's executor, so the provider's completion
                // does not run on the settings executor.
                asio::post(executor, [completion = std::move(completion), result = std::move(result)]() mutable {
                    completion(std::move(result));
                });
            }
        });
    }

    Dependencies deps_;
    Reaper reaper_;  // before session_: it outlives the last provider handed to it
    std::unique_ptr<Session> session_;
    // Number of the latest session; the first one gets 1.
    uint64_t generation_ = 0;
    // Why each tunnel last ended, when it ended with an error. Held in memory and cleared by the
    // next start or by removal.
    std::map<std::string, PlatformError> lastErrors_;
    std::map<SubscriptionID, Subscriber> subscribers_;
    SubscriptionID lastSubscription_ = 0;
    // Completion of a shutdown that is waiting for the session to end; empty otherwise.
    std::function<void()> idle_;
};

// The Impl must be owned by a shared_ptr, because weak_from_this() yields an empty reference
// without one and every posted answer would be dropped.
TunnelSessionManager::TunnelSessionManager(Dependencies dependencies)
    : impl_(std::make_shared<Impl>(std::move(dependencies))) {}

// Releasing the Impl expires the weak references in queued handlers, which then do nothing, apart
// from a settings request, which is answered with notRunning.
TunnelSessionManager::~TunnelSessionManager() = default;

std::vector<ConfigurationWithStatus> TunnelSessionManager::loadAll(uid_t owner) const { return impl_->loadAll(owner); }

std::variant<TunnelConfiguration, PlatformError> TunnelSessionManager::save(uid_t owner,
                                                                            TunnelConfiguration configuration) {
    return impl_->save(owner, std::move(configuration));
}

std::optional<PlatformError> TunnelSessionManager::remove(uid_t owner, std::string_view identifier) {
    return impl_->remove(owner, identifier);
}

std::optional<PlatformError> TunnelSessionManager::startTunnel(uid_t owner, std::string_view identifier,
                                                               std::optional<ProviderDictionary> options) {
    return impl_->startTunnel(owner, identifier, std::move(options));
}

std::optional<PlatformError> TunnelSessionManager::stopTunnel(uid_t owner, std::string_view identifier) {
    return impl_->stopTunnel(owner, identifier);
}

void TunnelSessionManager::stopAnyTunnel() { impl_->stopAnyTunnel(); }

bool TunnelSessionManager::tunnelOfAnotherOwner(uid_t owner) const { return impl_->tunnelOfAnotherOwner(owner); }

std::variant<ConnectionInfo, PlatformError> TunnelSessionManager::status(uid_t owner,
                                                                         std::string_view identifier) const {
    return impl_->status(owner, identifier);
}

void TunnelSessionManager::sendProviderMessage(uid_t owner, std::string_view identifier, Bytes data,
                                               MessageCallback callback) {
    impl_->sendProviderMessage(owner, identifier, std::move(data), std::move(callback));
}

TunnelSessionManager::SubscriptionID TunnelSessionManager::subscribe(uid_t owner, EventCallback callback) {
    return impl_->subscribe(owner, std::move(callback));
}

void TunnelSessionManager::unsubscribe(SubscriptionID subscription) { impl_->unsubscribe(subscription); }

void TunnelSessionManager::shutdown(std::function<void()> done) { impl_->shutdown(std::move(done)); }

}  // namespace zavo::netext
