// The VPN manager. Every callback from the tunnel control, the vault and the
// extension controller arrives on the main executor; each one first checks
// that the manager still exists (alive_), because late answers are normal.
#include "zavo/app/vpn_manager.hpp"

#include "zavo/netext/control_protocol.hpp"

#include <algorithm>
#include <random>

#include "zavo/app/mac_connection_state.hpp"
#include "zavo/netext/control_protocol.hpp"
#include "zavo/profile_import/awg_profile_import_error.hpp"
#include "zavo/profile_import/awg_quick_configuration.hpp"
#include "zavo/profile_import/mac_profile_validator.hpp"
#include "zavo/profile_import/qr_profile_payload_decoder.hpp"
#include "zavo/profile_import/zavo_provider_metadata.hpp"
#include "zavo/split_tunnel/route_validation_error.hpp"

namespace zavo::app {

using netext::VPNStatus;

namespace {

netext::Bytes bytesOf(std::string_view text) { return netext::Bytes(text.begin(), text.end()); }

// The pointer leads into the optional passed in, so it holds until manager_ is assigned or reset.
// Null covers three cases alike: no configuration, no protocol, or a protocol without a
// dictionary.
const netext::ProviderDictionary* dictionaryOf(const std::optional<netext::ConfigurationWithStatus>& c) {
    if (!c || !c->configuration.protocolConfiguration) return nullptr;
    const auto& dictionary = c->configuration.protocolConfiguration->providerConfiguration;
    return dictionary ? &*dictionary : nullptr;
}

// Each missing layer, down to a dictionary without the account key, gives nullopt. syncState turns
// that into "not configured", and removeProfile takes it to mean there is no secret to delete.
std::optional<std::string> accountOf(const std::optional<netext::ConfigurationWithStatus>& c) {
    const auto* dictionary = dictionaryOf(c);
    if (!dictionary) return std::nullopt;
    const auto it = dictionary->find(std::string(ZavoProviderMetadata::keychainAccount));
    if (it == dictionary->end()) return std::nullopt;
    return it->second.asText();
}

// A configuration without a protocol is refused here, which lets refresh dereference
// protocolConfiguration on every entry it keeps without another check.
bool isOurProvider(const netext::TunnelConfiguration& configuration) {
    if (!configuration.protocolConfiguration) return false;
    const auto& provider = configuration.protocolConfiguration->providerBundleIdentifier;
    return provider == VPNManager::systemProviderIdentifier || provider == VPNManager::legacyProviderIdentifier;
}

}  // namespace

// The control and vault pointers are dereferenced at once and must not be null, while legacy may
// be: migration and deleteSecret test it. With observeSystem false there is no subscription, no
// statistics timer and no first load, so state moves only when a caller asks for something.
VPNManager::VPNManager(MainExecutor& executor, Collaborators collaborators, bool observeSystem)
    : executor_(executor),
      control_(*collaborators.control),
      vault_(*collaborators.vault),
      legacy_(collaborators.legacy),
      systemExtension_(std::move(collaborators.systemExtension)),
      compileCheck_(std::move(collaborators.compileCheck)) {
    if (!observeSystem) return;
    // Lets refresh renew a subscription that was lost. A manager built without observation never
    // sets it and so never subscribes by way of a load.
    observing_ = true;
    subscribe();
    const std::weak_ptr<bool> alive = alive_;
    // Back in front, the user expects what the service holds now: a load that
    // failed at start is redone and changes made from the command line show.
    if (collaborators.observeActivation) {
        collaborators.observeActivation([this, alive] {
            if (!alive.expired()) refresh();
        });
    }
    // The tick has to hand itself to the next schedule. It holds itself weakly, because a strong
    // pointer inside the function it points to would form a cycle and never be freed; tickHolder_
    // is the owner that keeps it alive.
    auto tickHolder = std::make_shared<std::function<void()>>();
    *tickHolder = [this, alive, weakTick = std::weak_ptr<std::function<void()>>(tickHolder)] {
        if (alive.expired()) return;
        auto again = weakTick.lock();
        if (again) timer_ = executor_.schedule(statisticsPeriod, *again);
        pollStatistics();
    };
    timer_ = executor_.schedule(statisticsPeriod, *tickHolder);
    tickHolder_ = tickHolder;
    refresh();
}

VPNManager::~VPNManager() { *alive_ = false; }

// Wraps work that uses this so that it does nothing after the manager is gone. The capture must
// stay weak: a strong copy of alive_ would keep expired() false past the manager's life.
std::function<void()> VPNManager::guard(std::function<void()> work) {
    return [alive = std::weak_ptr<bool>(alive_), work = std::move(work)] {
        if (!alive.expired()) work();
    };
}

// A subscription made while the service did not run (a fresh install, a
// restart or an upgrade while the app runs) fails; it is asked again with a
// back-off, and at once whenever the service answers a load again, so status
// changes never stop reaching syncState for good.
void VPNManager::subscribe() {
    const std::weak_ptr<bool> alive = alive_;
    // Set before the request goes out, so that neither refresh nor the retry timer starts a second
    // subscription while this one waits for its answer.
    subscription_ = Subscription::asking;
    control_.subscribe(
        [this, alive](const netext::control::StatusEvent& event) {
            if (alive.expired()) return;
            // Events name the configuration they concern. Those for a configuration other than the
            // chosen one are dropped, and with no manager_ there is nothing to update.
            if (manager_ && manager_->configuration.identifier == event.identifier) {
                manager_->connection = event.connection;
                syncState();
            }
        },
        [this, alive](std::optional<netext::PlatformError> error) {
            if (alive.expired()) return;
            if (!error) {
                subscription_ = Subscription::taken;
                // A success starts the back-off afresh, so the next loss of the service is retried
                // after one second and not after the last long delay.
                resubscribeDelay_ = std::chrono::seconds(1);
                return;
            }
            subscription_ = Subscription::none;
            // Posted from the timer: the next failure replaces the timer,
            // which must not happen while its own callback runs.
            resubscribeTimer_ = executor_.schedule(resubscribeDelay_, guard([this] {
                // The state is tested again inside the posted work, since a refresh may have
                // subscribed between the timer firing and this running.
                executor_.post(guard([this] {
                    if (subscription_ == Subscription::none) subscribe();
                }));
            }));
            // Doubled after the current delay has been used: following a success, repeated
            // failures wait 1, 2, 4, 8, 16 and then 30 seconds, where 32 is cut to the limit and
            // stays there.
            resubscribeDelay_ = std::min(resubscribeDelay_ * 2, std::chrono::seconds(30));
        });
    control_.setDisconnectHandler([this, alive] {
        // The service went away: its events stop until we subscribe again.
        if (alive.expired()) return;
        // Posted so that the new requests go out after the control's own callback has returned.
        // The order inside matters: subscribe moves the state to asking, so the refresh after it
        // does not subscribe a second time. If an operation is running, that refresh does nothing.
        executor_.post(guard([this] {
            subscription_ = Subscription::none;
            subscribe();
            refresh();
        }));
    });
}

// Tells the observer first, then releases the waiters if nothing is running. The observer may
// itself start an operation; isWorking_ is read after it returns, so in that case the waiters stay
// queued.
void VPNManager::changed() {
    if (onChange) onChange();
    if (!isWorking_ && !idleWaiters_.empty()) {
        // The list is emptied before anything is posted, so a waiter that calls whenIdle again
        // joins a new list. All waiters are released together: the first may start an operation,
        // and a later one can then find isWorking_ true again.
        auto waiters = std::move(idleWaiters_);
        idleWaiters_.clear();
        for (auto& waiter : waiters) executor_.post(guard(std::move(waiter)));
    }
}

// The work is posted even when the manager is already idle, so it does not run inside the caller's
// stack. Queued work waits for a changed() call made after isWorking_ is cleared, which is why
// each operation clears the flag before its last notification.
void VPNManager::whenIdle(std::function<void()> work) {
    if (!isWorking_) return executor_.post(guard(std::move(work)));
    idleWaiters_.push_back(std::move(work));
}

void VPNManager::setMessage(std::optional<std::string> message) {
    message_ = std::move(message);
    changed();
}

bool VPNManager::isActive() const { return app::isActive(status_); }

// The configured test comes first, because without an account the status says nothing useful. The
// default branch takes the invalid status, which syncState also sets when there is no manager_.
std::string VPNManager::statusTitle() const {
    if (!isConfigured_) return "Добро пожаловать";
    switch (status_) {
    case VPNStatus::disconnected: return "VPN отключён";
    case VPNStatus::connecting: return "Подключаемся…";
    case VPNStatus::connected: return "VPN подключён";
    case VPNStatus::reasserting: return "Восстанавливаем связь…";
    case VPNStatus::disconnecting: return "Отключаемся…";
    default: return "Профиль недоступен";
    }
}

// Derives all the displayed state from manager_, so it must be called after each change to
// manager_ that should show. It reads nothing from the service.
void VPNManager::syncState() {
    const VPNStatus next = manager_ ? manager_->connection.status : VPNStatus::invalid;
    // Statistics survive only a step from connected to connected. Any other step drops them and
    // raises the request number: if request 7 is out when the tunnel stops, the number becomes 8
    // and the late answer to 7 is ignored. Clearing requestedAt_ lets the first tick after a new
    // connection ask without waiting.
    if (!(status_ == VPNStatus::connected && next == VPNStatus::connected)) {
        statistics_.reset();
        ++requestID_;
        requestedAt_ = distantPast;
    }
    status_ = next;
    // A configuration alone is not enough: without an account in its dictionary the tunnel has no
    // profile to use, and the title stays the welcome text.
    isConfigured_ = accountOf(manager_).has_value();
    endpoint_ = std::string(Text::noProfile);
    if (manager_ && manager_->configuration.protocolConfiguration &&
        !manager_->configuration.protocolConfiguration->serverAddress.empty()) {
        endpoint_ = manager_->configuration.protocolConfiguration->serverAddress;
    }
    connectedDate_.reset();
    // The date is a count of milliseconds from the clock's epoch. It is shown for a connected
    // tunnel alone, so one left from an earlier session does not appear while connecting.
    if (next == VPNStatus::connected && manager_->connection.connectedDate) {
        connectedDate_ = TimePoint(std::chrono::milliseconds(*manager_->connection.connectedDate));
    }
    // Both values are reset before decoding, so a missing key or unreadable data gives the default
    // policy and no routing, not those of the configuration held before.
    policy_ = SplitTunnelPolicy::defaultPolicy();
    routing_.reset();
    if (const auto* dictionary = dictionaryOf(manager_)) {
        const auto policyValue = dictionary->find(std::string(ZavoProviderMetadata::splitTunnelPolicy));
        if (policyValue != dictionary->end()) {
            if (const auto data = policyValue->second.asData()) {
                try {
                    // Decoding can yield nothing and validated() can throw; both end in the
                    // default policy. A bad stored value therefore does not stop the rest of the
                    // state from being updated.
                    if (auto decoded = SplitTunnelPolicy::decodeJSON(std::string(data->begin(), data->end())))
                        policy_ = decoded->validated();
                } catch (const std::exception&) {
                    policy_ = SplitTunnelPolicy::defaultPolicy();
                }
            }
        }
        // Decoded apart from the policy, so that damage to one value leaves the other in use. Here
        // the fallback is no settings at all, since routing is optional.
        const auto routingValue = dictionary->find(std::string(ZavoProviderMetadata::routingSettings));
        if (routingValue != dictionary->end()) {
            if (const auto data = routingValue->second.asData()) {
                try {
                    if (auto decoded = RoutingSettings::decodeJSON(std::string(data->begin(), data->end())))
                        routing_ = decoded->validated();
                } catch (const std::exception&) {
                    routing_.reset();
                }
            }
        }
    }
    // During an operation isWorking_ is still true here, so this informs the observer but leaves
    // the waiters queued until the operation's own final changed().
    changed();
}

// Passes on the service's full list, with platform errors turned into AppError. If the manager is
// gone, done is not called at all.
void VPNManager::loadManagers(
    std::function<void(std::variant<std::vector<netext::ConfigurationWithStatus>, AppError>)> done) {
    control_.loadAll([alive = std::weak_ptr<bool>(alive_), done = std::move(done)](auto result) {
        if (alive.expired()) return;
        if (auto* error = std::get_if<netext::PlatformError>(&result)) return done(AppError::fromPlatform(*error));
        done(std::move(std::get<0>(result)));
    });
}

// The result is the configuration as the service returned it. Callers take the identifier for the
// following reload from there, not from what they sent.
void VPNManager::save(netext::TunnelConfiguration configuration,
                      std::function<void(std::variant<netext::TunnelConfiguration, AppError>)> done) {
    control_.save(std::move(configuration),
                  [alive = std::weak_ptr<bool>(alive_), done = std::move(done)](auto result) {
                      if (alive.expired()) return;
                      if (auto* error = std::get_if<netext::PlatformError>(&result))
                          return done(AppError::fromPlatform(*error));
                      done(std::move(std::get<0>(result)));
                  });
}

// Replaces manager_ with the service's current entry for this identifier. On an error or a missing
// entry manager_ is left as it was, and syncState is left to the caller in every case.
void VPNManager::reload(const std::string& identifier, std::function<void(std::optional<AppError>)> done) {
    loadManagers([this, identifier, done = std::move(done)](auto result) {
        if (auto* error = std::get_if<AppError>(&result)) return done(*error);
        for (auto& entry : std::get<0>(result)) {
            if (entry.configuration.identifier == identifier) {
                manager_ = std::move(entry);
                return done(std::nullopt);
            }
        }
        // The load itself succeeded, so there is no platform error to pass on; one is built here
        // to let callers handle a vanished configuration like any other failure.
        done(AppError::fromPlatform({"NEVPNErrorDomain", 1, "configuration is gone"}));
    });
}

// Loads the list and chooses the configuration the manager will stand for. While another operation
// runs, done is called at once without a load, so its call does not prove that the state is fresh.
void VPNManager::refresh(std::function<void()> done) {
    if (isWorking_) {
        if (done) done();
        return;
    }
    isWorking_ = true;
    changed();
    loadManagers([this, done = std::move(done)](auto result) {
        // A failed load keeps the earlier manager_ and status and adds a message.
        if (std::holds_alternative<AppError>(result)) {
            message_ = std::string(Text::loadFailed);
            isWorking_ = false;
            changed();
            if (done) done();
            return;
        }
        // The service answers: a subscription it never took is asked now.
        if (observing_ && subscription_ == Subscription::none) subscribe();
        std::vector<netext::ConfigurationWithStatus> kept;
        for (auto& entry : std::get<0>(result))
            if (isOurProvider(entry.configuration)) kept.push_back(std::move(entry));
        // Three passes in falling priority: an active tunnel, then one of the system provider,
        // then the first in the list. With an idle legacy entry, an idle system entry and a
        // connected legacy entry, the third is chosen, so the tunnel that runs is the one the user
        // can stop.
        std::optional<netext::ConfigurationWithStatus> choice;
        for (const auto& entry : kept)
            if (!choice && app::isActive(entry.connection.status)) choice = entry;
        for (const auto& entry : kept)
            if (!choice && entry.configuration.protocolConfiguration->providerBundleIdentifier ==
                               systemProviderIdentifier)
                choice = entry;
        if (!choice && !kept.empty()) choice = kept.front();
        manager_ = std::move(choice);
        // Runs before isWorking_ is cleared, so observers see the new state first and the waiters
        // are released by the changed() below.
        syncState();
        isWorking_ = false;
        changed();
        if (done) done();
    });
}

// Runs on each tick. It drops statistics that are too old, then sends a request unless one is
// still waiting for its answer.
void VPNManager::pollStatistics() {
    if (status_ != VPNStatus::connected || !manager_) return;
    const TimePoint now = executor_.now();
    // Figures whose answer is older than statisticsLifetime are hidden, so a tunnel that stopped
    // answering does not go on showing its last numbers.
    if (statisticsAt_ != distantPast && now - statisticsAt_ > statisticsLifetime && statistics_) {
        statistics_.reset();
        changed();
    } else if (statisticsAt_ == distantPast && statistics_) {
        statistics_.reset();
        changed();
    }
    // requestedAt_ at distantPast means no request is outstanding. Otherwise the tick waits for
    // the answer until requestRenewal has passed; after that the request counts as lost and a new
    // one is sent.
    if (requestedAt_ != distantPast && now - requestedAt_ < requestRenewal) return;
    requestedAt_ = now;
    // The number ties an answer to its request. When a lost request is renewed, the new number
    // makes a late answer to the old one fail the comparison below.
    const std::uint64_t request = ++requestID_;
    control_.sendProviderMessage(
        manager_->configuration.identifier, netext::Bytes{statisticsMessage},
        [this, alive = std::weak_ptr<bool>(alive_), request](auto result) {
            if (alive.expired()) return;
            // A message that could not be delivered is an answer without
            // statistics: the same checks, and the next tick asks again.
            std::optional<TunnelStatistics> received;
            // A delivery error, an answer without bytes and bytes that do not decode all leave
            // received empty.
            if (auto* answer = std::get_if<std::optional<netext::Bytes>>(&result); answer && *answer) {
                received = TunnelStatistics::decodeJSON(std::string((*answer)->begin(), (*answer)->end()));
            }
            // Checked before anything is stored: the answer may belong to a replaced request or
            // arrive after the tunnel has left the connected state.
            if (requestID_ != request || status_ != VPNStatus::connected) return;
            // An empty answer also replaces the figures shown before, and its time is recorded
            // like that of a full one.
            statistics_ = std::move(received);
            statisticsAt_ = executor_.now();
            requestedAt_ = distantPast;
            changed();
        });
}

namespace {

// The service's own refusals say exactly why (another user's tunnel runs, or
// the system did not allow it); the generic text would hide that.
bool isServiceRefusal(const AppError& error) {
    using netext::control::ErrorCode;
    // Domain and code must both match, because the same number in another domain means a different
    // error.
    return error.domain == netext::control::errorDomain &&
           (error.code == static_cast<int64_t>(ErrorCode::tunnelOfAnotherUser) ||
            error.code == static_cast<int64_t>(ErrorCode::notAuthorized));
}

}  // namespace

// manager_ must be set. The identifier is copied first, since manager_ may be replaced or reset
// before the answers come.
void VPNManager::startTunnel(Completion done) {
    const std::string identifier = manager_->configuration.identifier;
    control_.startTunnel(identifier, std::nullopt,
                         [this, alive = std::weak_ptr<bool>(alive_), identifier, done = std::move(done)](auto error) {
                             if (alive.expired()) return;
                             if (error) return done(AppError::fromPlatform(*error));
                             // Asks for the status right away instead of waiting for an event. The
                             // start was already accepted, so a failed status query still ends in
                             // success and leaves the old connection in place.
                             control_.status(identifier, [this, alive, identifier, done](auto result) {
                                 if (alive.expired()) return;
                                 if (auto* info = std::get_if<netext::ConnectionInfo>(&result);
                                     info && manager_ && manager_->configuration.identifier == identifier)
                                     manager_->connection = *info;
                                 syncState();
                                 done(std::nullopt);
                             });
                         });
}

// Stops a tunnel that is up or coming up, otherwise starts it in a fixed order: activate the
// extension, migrate a legacy profile, enable the configuration, start. Each step runs only if the
// one before it succeeded.
void VPNManager::toggleConnection(std::function<void()> onApprovalNeeded, std::function<void()> done) {
    auto finish = [done] {
        if (done) done();
    };
    if (isWorking_ || !manager_) return finish();
    if (status_ == VPNStatus::connected || status_ == VPNStatus::connecting || status_ == VPNStatus::reasserting) {
        // Stopping does not set isWorking_ and ignores the answer; the new status comes through
        // the subscription. The syncState below still works from the status held now.
        control_.stopTunnel(manager_->configuration.identifier, [](auto) {});
        syncState();
        return finish();
    }
    if (status_ == VPNStatus::disconnecting) return finish();
    isWorking_ = true;
    changed();

    // Ends the success path too: startTunnel gets it as its completion, and without an error the
    // message stays untouched. Cancellation clears the message, errors with text of their own show
    // it, and the rest get the general one.
    auto fail = [this, finish](std::optional<AppError> error) {
        if (error) {
            if (error->isCancellation()) message_.reset();
            else if (error->isDirect() || isServiceRefusal(*error)) message_ = error->description;
            else message_ = std::string(Text::connectFailed);
        }
        syncState();
        isWorking_ = false;
        changed();
        finish();
    };
    systemExtension_->activate(std::move(onApprovalNeeded), [this, fail](std::optional<AppError> error) {
        if (error) return fail(error);
        migrateLegacyProfile([this, fail](std::optional<AppError> migrationError) {
            if (migrationError) return fail(migrationError);
            if (!manager_) return fail(AppError::other("no configuration"));
            auto proceed = [this, fail] { startTunnel(fail); };
            if (manager_->configuration.enabled) return proceed();
            // The flag is changed on a copy, so a failed save leaves manager_ showing the
            // configuration as disabled, as the service still has it.
            auto configuration = manager_->configuration;
            configuration.enabled = true;
            save(configuration, [this, fail, proceed](auto result) {
                if (auto* saveError = std::get_if<AppError>(&result)) return fail(*saveError);
                // The start waits for the reload, so that manager_ holds the saved configuration
                // and its current connection.
                reload(std::get<0>(result).identifier, [fail, proceed](std::optional<AppError> reloadError) {
                    if (reloadError) return fail(reloadError);
                    proceed();
                });
            });
        });
    });
}

// Moves a legacy profile to the vault and the system provider. The order protects the secret:
// store the new copy, save the configuration that names it, reload, and only then delete the old
// one. With nothing to migrate, done is called at once with no error.
void VPNManager::migrateLegacyProfile(Completion done) {
    if (!manager_ || !manager_->configuration.protocolConfiguration ||
        manager_->configuration.protocolConfiguration->providerBundleIdentifier != legacyProviderIdentifier)
        return done(std::nullopt);
    const auto oldAccount = accountOf(manager_);
    // A running legacy tunnel is not switched under the user. The same message also serves when
    // the account or the legacy store is absent, as the secret then cannot be read.
    if (app::isActive(manager_->connection.status) || !oldAccount || !legacy_)
        return done(AppError::direct(Text::legacyBusy));
    auto loaded = legacy_->load(*oldAccount);
    if (auto* error = std::get_if<AppError>(&loaded)) return done(*error);
    vault_.store(std::get<std::string>(loaded), [this, oldAccount = *oldAccount, done](auto stored) {
        if (auto* error = std::get_if<AppError>(&stored)) return done(*error);
        const std::string newAccount = std::get<std::string>(stored);
        if (!manager_) return done(AppError::other("no configuration"));
        // Kept for the way back: manager_ is changed before the save, and a failed save has to
        // restore what the service still holds.
        const auto earlier = manager_->configuration.protocolConfiguration;
        auto copy = *earlier;
        copy.providerBundleIdentifier = std::string(systemProviderIdentifier);
        if (!copy.providerConfiguration) copy.providerConfiguration.emplace();
        ZavoProviderMetadata::replaceKeychainAccount(*copy.providerConfiguration, newAccount);
        manager_->configuration.protocolConfiguration = copy;
        save(manager_->configuration, [this, earlier, newAccount, oldAccount, done](auto result) {
            if (auto* error = std::get_if<AppError>(&result)) {
                if (manager_) manager_->configuration.protocolConfiguration = earlier;
                // No saved configuration names the new account, so its secret is removed. The
                // result is ignored, because the save error is what the caller has to see.
                vault_.remove(newAccount, [](std::optional<AppError>) {});
                return done(*error);
            }
            reload(std::get<0>(result).identifier, [this, oldAccount, done](std::optional<AppError> error) {
                // The old secret is kept when the reload fails, even though the save went through.
                if (error) return done(error);
                if (legacy_) (void)legacy_->remove(oldAccount);
                done(std::nullopt);
            });
        });
    });
}

// The prefix tells where the secret lives: "user/1" goes to the vault, and anything else goes to
// the legacy store, which answers synchronously, so done may run before this returns.
void VPNManager::deleteSecret(const std::string& account, Completion done) {
    if (account.rfind("user/", 0) == 0) return vault_.remove(account, std::move(done));
    if (!legacy_) return done(AppError::other("no legacy store"));
    done(legacy_->remove(account));
}

// Takes a profile from text to a saved configuration. Every failure between setting isWorking_ and
// the save ends in finishImport, which clears the flag; past the save the new configuration is in
// force and is no longer undone.
void VPNManager::importProfile(std::string text, std::function<void(bool)> done) {
    if (isWorking_ || isActive()) {
        message_ = std::string(Text::disconnectFirst);
        changed();
        return done(false);
    }
    isWorking_ = true;
    changed();

    AWGQuickConfiguration parsed;
    try {
        // Parsing and validation come before the extension or the vault is touched, so a bad
        // profile leaves nothing to clean up. The three profile error types become a rejection;
        // other exceptions are reported as a general failure.
        parsed = AWGQuickConfigParser::parse(QRProfilePayloadDecoder::nativeConfiguration(text));
        MacProfileValidator::validate(parsed);
    } catch (const AWGProfileImportError& error) {
        return finishImport(AppError::rejectedProfile(error.errorDescription()), std::nullopt, std::move(done));
    } catch (const MacProfileError& error) {
        return finishImport(AppError::rejectedProfile(error.errorDescription()), std::nullopt, std::move(done));
    } catch (const RouteValidationError& error) {
        return finishImport(AppError::rejectedProfile(error.errorDescription()), std::nullopt, std::move(done));
    } catch (const std::exception& error) {
        return finishImport(AppError::other(error.what()), std::nullopt, std::move(done));
    }

    systemExtension_->activate([] {}, [this, parsed, done = std::move(done)](std::optional<AppError> error) mutable {
        if (error) return finishImport(error, std::nullopt, std::move(done));
        vault_.store(parsed.rawConfiguration, [this, parsed, done = std::move(done)](auto stored) mutable {
            if (auto* storeError = std::get_if<AppError>(&stored))
                return finishImport(*storeError, std::nullopt, std::move(done));
            // From here until the save succeeds, each failure passes the account to finishImport,
            // so the secret just stored does not stay behind.
            const std::string account = std::get<std::string>(stored);
            // Starting from the present configuration keeps its identifier, so the import replaces
            // that profile. Without one, a new configuration is made.
            netext::TunnelConfiguration target = manager_ ? manager_->configuration : netext::TunnelConfiguration{};
            netext::TunnelProviderProtocol protocol;
            protocol.providerBundleIdentifier = std::string(systemProviderIdentifier);
            protocol.serverAddress = parsed.endpointDescription().value_or("");
            protocol.disconnectOnSleep = false;
            try {
                // The dictionary is built from the account alone, so split tunnel and routing
                // settings of the earlier profile are not carried over.
                protocol.providerConfiguration = ZavoProviderMetadata::importDictionary(account);
            } catch (const std::exception& e) {
                return finishImport(AppError::other(e.what()), account, std::move(done));
            }
            target.protocolConfiguration = std::move(protocol);
            target.localizedDescription = std::string(configurationDescription);
            target.enabled = true;
            save(std::move(target), [this, account, done = std::move(done)](auto result) mutable {
                if (auto* saveError = std::get_if<AppError>(&result))
                    return finishImport(*saveError, account, std::move(done));
                // Must be read before manager_ is overwritten below, or the earlier secret could
                // no longer be found and deleted.
                const auto oldAccount = accountOf(manager_);
                manager_ = netext::ConfigurationWithStatus{std::get<0>(result), manager_ ? manager_->connection
                                                                                       : netext::ConnectionInfo{}};
                // A new entry has no real connection yet. Without this, a failed reload would
                // leave the title saying that the profile is unavailable although it has just been
                // saved.
                if (manager_->connection.status == VPNStatus::invalid)
                    manager_->connection.status = VPNStatus::disconnected;
                reload(manager_->configuration.identifier,
                       [this, oldAccount, account, done = std::move(done)](std::optional<AppError> reloadError) {
                           // The save stands, so the new secret must stay. The caller gets false
                           // and a message about the reload, and the earlier secret is left in
                           // place.
                           if (reloadError) {
                               syncState();
                               message_ = reloadError->isCancellation() ? std::nullopt
                                                                  : std::optional<std::string>(Text::reloadAfterImport);
                               isWorking_ = false;
                               changed();
                               return done(false);
                           }
                           auto finish = [this, done] {
                               syncState();
                               message_.reset();
                               isWorking_ = false;
                               changed();
                               done(true);
                           };
                           // The comparison keeps a secret that the new configuration still uses
                           // from being deleted. A failed deletion does not turn the import into a
                           // failure.
                           if (oldAccount && *oldAccount != account)
                               return deleteSecret(*oldAccount, [finish](std::optional<AppError>) { finish(); });
                           finish();
                       });
            });
        });
    });
}

// Needs an error: conclude dereferences it without a test. With an account given, its secret is
// deleted first, and the import then ends the same way whether or not that worked.
void VPNManager::finishImport(std::optional<AppError> error, std::optional<std::string> newAccount,
                              std::function<void(bool)> done) {
    // The configuration was never changed before the save succeeded, so the
    // remembered protocol is still the current one.
    auto conclude = [this, error, done = std::move(done)] {
        syncState();
        if (error->isCancellation()) message_.reset();
        else if (error->isDirect()) message_ = error->description;
        else if (error->profileRejected) message_ = std::string(Text::profileRejected);
        else message_ = std::string(Text::importFailed);
        isWorking_ = false;
        changed();
        done(false);
    };
    if (newAccount) return deleteSecret(*newAccount, [conclude](std::optional<AppError>) { conclude(); });
    conclude();
}

void VPNManager::removeProfile(std::function<void()> done) {
    auto finish = [done] {
        if (done) done();
    };
    if (isWorking_ || isActive() || !manager_) return finish();
    isWorking_ = true;
    changed();
    // Taken before the configuration is removed, because manager_ is reset by the time the secret
    // is deleted.
    const auto account = accountOf(manager_);
    auto fail = [this, finish](std::string_view text) {
        message_ = std::string(text);
        isWorking_ = false;
        changed();
        finish();
    };
    // The configuration goes first and the secret second. If the first step fails, the profile
    // remains complete and can still be used or removed later.
    auto removeConfiguration = [this, account, fail, finish] {
        control_.remove(manager_->configuration.identifier,
                        [this, alive = std::weak_ptr<bool>(alive_), account, fail, finish](auto error) {
                            if (alive.expired()) return;
                            if (error) return fail(Text::removeFailed);
                            manager_.reset();
                            syncState();
                            auto conclude = [this, finish] {
                                isWorking_ = false;
                                changed();
                                finish();
                            };
                            if (!account) return conclude();
                            deleteSecret(*account, [fail, conclude](std::optional<AppError> deleteError) {
                                // The configuration is already gone at this point, so the profile
                                // shows as removed, and the message tells that its secret may
                                // remain.
                                if (deleteError) return fail(Text::secretCleanupFailed);
                                conclude();
                            });
                        });
    };
    // A secret in the vault needs the extension active before it can be deleted, so this is
    // arranged before the configuration is touched. Legacy or missing accounts skip the step.
    if (account && account->rfind("user/", 0) == 0) {
        return systemExtension_->activate([] {}, [fail, removeConfiguration](std::optional<AppError> error) {
            if (error) return fail(Text::removeFailed);
            removeConfiguration();
        });
    }
    removeConfiguration();
}

// Stores the split tunnel policy and the routing settings in the provider dictionary. A call while
// busy, active or without a protocol returns false and sets no message.
void VPNManager::savePolicy(SplitTunnelPolicy policy, std::optional<RoutingSettings> routing,
                            std::function<void(bool)> done) {
    if (isWorking_ || isActive() || !manager_ || !manager_->configuration.protocolConfiguration) return done(false);
    isWorking_ = true;
    changed();
    // Edited apart from manager_, so a policy or routing that fails validation leaves the held
    // configuration as it was.
    auto copy = *manager_->configuration.protocolConfiguration;
    auto fail = [this, done](std::string_view text) {
        message_ = std::string(text);
        isWorking_ = false;
        changed();
        done(false);
    };
    try {
        const std::string policyJSON = policy.validated().encodeJSON();
        if (copy.providerConfiguration)
            copy.providerConfiguration->insert_or_assign(std::string(ZavoProviderMetadata::splitTunnelPolicy),
                                                         netext::ProviderValue::data(bytesOf(policyJSON)));
        if (routing) {
            const RoutingSettings valid = routing->validated();
            // The check is optional and refuses by throwing, which leads to the same message as a
            // failed validation, before anything is saved.
            if (compileCheck_) compileCheck_(valid);
            if (copy.providerConfiguration)
                copy.providerConfiguration->insert_or_assign(std::string(ZavoProviderMetadata::routingSettings),
                                                             netext::ProviderValue::data(bytesOf(valid.encodeJSON())));
        } else if (copy.providerConfiguration) {
            // Passing no routing means removing it: the stored key is erased, so syncState finds
            // none after the reload.
            copy.providerConfiguration->erase(std::string(ZavoProviderMetadata::routingSettings));
        }
    } catch (const std::exception&) {
        return fail(Text::saveRejected);
    }
    const auto earlier = manager_->configuration.protocolConfiguration;
    manager_->configuration.protocolConfiguration = copy;
    save(manager_->configuration, [this, earlier, fail, done](auto result) {
        if (std::holds_alternative<AppError>(result)) {
            // The service still has the earlier protocol, so manager_ goes back to it; otherwise
            // the next save would send the refused settings along.
            if (manager_) manager_->configuration.protocolConfiguration = earlier;
            return fail(Text::saveRejected);
        }
        reload(std::get<0>(result).identifier, [this, fail, done](std::optional<AppError> error) {
            if (error) return fail(Text::reloadAfterSave);
            syncState();
            isWorking_ = false;
            changed();
            done(true);
        });
    });
}

}  // namespace zavo::app
