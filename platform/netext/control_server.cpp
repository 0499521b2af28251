// Data flow: xpc::Connection (its strand) -> posted to the manager's executor
// -> ControlSession::receive -> TunnelSessionManager -> reply/event encoded
// -> Connection::send (any thread). The io_context runs on one thread, so the
// strand and the manager's executor never run at the same time.
#include "zavo/netext/control_server.hpp"

#include <asio/post.hpp>

#include "zavo/xpc/listener.hpp"

namespace zavo::netext {

using control::ErrorCode;
using control::makeError;
using control::Operation;

// Serves the control socket: the listener makes one session per connection, and the session
// carries out decoded requests against the tunnel manager in the name of the peer's uid. Quick
// operations fall through to a common reply at the end of receive, while those that wait for a
// decision, a diagnosis or a provider return early and answer from a callback. Whoever finishes a
// request also calls flow_.readNext, without which the next one is not asked for. The session's
// state is touched on the manager's executor, and late callbacks hold only weak references, so a
// closed session drops their answers.
ControlSession::ControlSession(TunnelSessionManager& manager, TunnelAuthorizer& authorizer,
                               asio::any_io_executor executor, PeerProcess peer, std::function<void(std::string)> send,
                               std::function<void(std::string)> sendAndClose, Flow flow,
                               const ServiceHooks* hooks)
    : manager_(manager),
      authorizer_(authorizer),
      executor_(std::move(executor)),
      process_(std::move(peer)),
      peer_(process_.uid),
      send_(std::move(send)),
      sendAndClose_(std::move(sendAndClose)),
      flow_(std::move(flow)),
      hooks_(hooks) {}

// No unsubscribe here: a session outliving its connection only happens while
// the process ends, when the manager may already be gone.
ControlSession::~ControlSession() = default;

// Can run twice, first for a malformed request and again when the connection is invalidated; the
// second call finds no subscription and changes nothing. Once closed_ is set, reply, updateHold
// and the event handler send nothing more.
void ControlSession::end() {
    closed_ = true;
    if (subscription_) {
        manager_.unsubscribe(*subscription_);
        subscription_.reset();
    }
}

// Only sends. Asking for the next request is left to the caller, because a provider's late answer
// comes after that has already been done.
void ControlSession::reply(control::Reply reply) {
    if (closed_) return;
    send_(control::encodeServerMessage(reply));
}

// Asks the authorizer, then runs `allowed` on the executor only if the answer was yes, and sends
// its result: an error, or nullopt for success. The caller must return without replying, since the
// reply and readNext both happen here.
void ControlSession::whenAuthorized(uint64_t id, AuthorizedAction action,
                                    std::function<std::optional<PlatformError>()> allowed) {
    // The decision is posted, not handled in the callback, so the action runs on the manager's
    // executor whichever thread the authorizer answers on. The weak pointer keeps an unanswered
    // question from holding the session alive.
    authorizer_.authorize(process_, action,
                          [weak = weak_from_this(), executor = executor_, id, allowed = std::move(allowed)](bool yes) {
                              asio::post(executor, [weak, id, allowed, yes] {
                                  auto self = weak.lock();
                                  // A peer gone meanwhile asked for nothing any more.
                                  if (!self || self->closed_) return;
                                  control::Reply answer;
                                  answer.id = id;
                                  // `allowed` may capture a bare `this`, as the callers' lambdas
                                  // do, because `self` owns the session for the whole call.
                                  answer.error = yes ? allowed() : makeError(ErrorCode::notAuthorized);
                                  self->reply(std::move(answer));
                                  self->flow_.readNext();
                              });
                          });
}

// Stores or clears the peer's preferences and returns the error to report, if any. hooks_ and its
// holdPreferences must be set, which setPreferences checks before coming here.
std::optional<PlatformError> ControlSession::holdPreferences(const std::string& identifier,
                                                            const control::ServicePreferences& values) {
    // Asked again now: the configuration or the other user's set may have
    // changed while a person was typing a password.
    const auto known = manager_.status(peer_, identifier);
    if (const auto* error = std::get_if<PlatformError>(&known)) return *error;
    // Without a hook to ask, nothing counts as held.
    const auto held = hooks_->heldPreferences ? hooks_->heldPreferences() : std::nullopt;
    const bool anyOn = values.autoconnect || values.blockWithoutVPN;
    if (!anyOn && held && held->owner != peer_) return std::nullopt;  // nothing of ours to clear
    // One set is held for the whole computer. If uid 1001 holds it, uid 1000 switching autoconnect
    // on is refused here, while uid 0 passes and its values take the place of the others. Uid 1000
    // switching both off has already returned above without an error.
    if (held && held->owner != peer_ && peer_ != 0) return makeError(ErrorCode::preferencesOfAnotherUser);
    std::optional<HeldPreferences> next;
    // With both switches off `next` stays empty, and passing that to the hook clears what is held.
    if (anyOn) next = HeldPreferences{peer_, identifier, values};
    if (auto failure = hooks_->holdPreferences(next)) return makeError(ErrorCode::storageFailed);
    return std::nullopt;
}

// Switching both off is carried out at once, while switching either on goes through the authorizer
// first. Each path answers exactly once, here or in whenAuthorized.
void ControlSession::setPreferences(control::Request& request) {
    control::Reply answer;
    answer.id = request.id;
    // Set for certain, because readRequest refuses this operation without preferences. Copied,
    // since the request is gone by the time an authorization is answered.
    const auto values = *request.preferences;
    if (!hooks_ || !hooks_->holdPreferences) {
        answer.error = makeError(ErrorCode::storageFailed);
    } else if (!values.autoconnect && !values.blockWithoutVPN) {
        answer.error = holdPreferences(request.identifier, values);
    } else if (const auto known = manager_.status(peer_, request.identifier);
               const auto* error = std::get_if<PlatformError>(&known)) {
        answer.error = *error;  // an unknown configuration is not worth a question
    } else {
        // Either acts on the whole computer while nobody watches, as a
        // connection does: the same question is asked.
        whenAuthorized(request.id, AuthorizedAction::startTunnel, [this, identifier = request.identifier, values] {
            return holdPreferences(identifier, values);
        });
        // whenAuthorized replies and asks for the next request later; going on would send an empty
        // success now and a second answer afterwards.
        return;
    }
    reply(std::move(answer));
    if (!closed_) flow_.readNext();
}

// The hook supplies the state of the system and the session adds the preferences. The result is
// posted to the executor, so the hook may answer at once or later from another thread.
void ControlSession::diagnose(uint64_t id) {
    auto answerWith = [weak = weak_from_this(), executor = executor_, id](control::Diagnosis diagnosis) {
        asio::post(executor, [weak, id, diagnosis = std::move(diagnosis)]() mutable {
            auto self = weak.lock();
            if (!self || self->closed_) return;
            if (self->hooks_ && self->hooks_->heldPreferences) {
                const auto held = self->hooks_->heldPreferences();
                // Another user's values are not passed on; that user's peer learns only from the
                // flag below that someone else holds a set.
                if (held && held->owner == self->peer_) diagnosis.preferences = held->values;
                diagnosis.preferencesOfAnotherUser = held && held->owner != self->peer_;
            }
            control::Reply answer;
            answer.id = id;
            answer.diagnosis = std::move(diagnosis);
            self->reply(std::move(answer));
            self->flow_.readNext();
        });
    };
    if (hooks_ && hooks_->diagnose) {
        hooks_->diagnose(peer_, std::move(answerWith));
    } else {
        // Without a hook the peer still gets an answer: default values, completed with the
        // preferences where those can be read.
        answerWith(control::Diagnosis{});
    }
}

// Recomputed from both reasons, so the end of one does not cancel the other: when a provider
// answers a subscribed peer, messagePending_ turns false but the hold stays true.
void ControlSession::updateHold() {
    if (!closed_) flow_.hold(subscription_.has_value() || messagePending_);
}

// Handles one request. A case that breaks leaves its result in `answer` for the common reply at
// the end; a case that returns has arranged for its own answer and its own readNext.
void ControlSession::receive(std::string_view body) {
    if (closed_) return;
    auto request = control::decodeRequest(body);
    if (!request) {
        // Ends the session first, so no status event follows the error. The error then has to go
        // through sendAndClose_ directly, as reply() sends nothing once closed_ is set. Its id is
        // 0 because none could be read, and no further request is asked for.
        end();
        sendAndClose_(control::encodeServerMessage(
            control::Reply{0, makeError(ErrorCode::malformedRequest), {}, {}, {}, {}, {}, {}}));
        return;
    }
    control::Reply answer;
    answer.id = request->id;
    switch (request->operation) {
        case Operation::loadAll:
            answer.configurations = manager_.loadAll(peer_);
            break;
        case Operation::save: {
            auto result = manager_.save(peer_, std::move(*request->configuration));
            if (auto* saved = std::get_if<TunnelConfiguration>(&result)) {
                answer.configuration = std::move(*saved);
            } else {
                answer.error = std::get<PlatformError>(result);
            }
            break;
        }
        case Operation::remove:
            answer.error = manager_.remove(peer_, request->identifier);
            // Preferences for a configuration that is gone hold no more.
            if (!answer.error && hooks_ && hooks_->heldPreferences && hooks_->holdPreferences) {
                // Cleared only if they belong to this peer and name this very configuration;
                // preferences for another configuration or by another user stay.
                const auto held = hooks_->heldPreferences();
                if (held && held->owner == peer_ && held->identifier == request->identifier) {
                    hooks_->holdPreferences(std::nullopt);
                }
            }
            break;
        case Operation::preferences: {
            const auto held = hooks_ && hooks_->heldPreferences ? hooks_->heldPreferences() : std::nullopt;
            // A set held by another user is reported as the defaults, the same as none at all;
            // diagnose is the operation that tells the two apart.
            answer.preferences = held && held->owner == peer_ ? held->values : control::ServicePreferences{};
            break;
        }
        case Operation::setPreferences:
            setPreferences(*request);
            return;
        case Operation::diagnose:
            diagnose(request->id);
            return;
        case Operation::startTunnel: {
            // What is refused anyway is refused before anyone is asked.
            if (manager_.tunnelOfAnotherOwner(peer_)) {
                answer.error = makeError(ErrorCode::tunnelOfAnotherUser);
                break;
            }
            const auto known = manager_.status(peer_, request->identifier);
            if (const auto* error = std::get_if<PlatformError>(&known)) {
                answer.error = *error;
                break;
            }
            // The next request waits for the decision, which may wait for a
            // person to type a password.
            whenAuthorized(request->id, AuthorizedAction::startTunnel,
                           [this, identifier = request->identifier, options = std::move(request->options)]() mutable {
                               return manager_.startTunnel(peer_, identifier, std::move(options));
                           });
            return;
        }
        case Operation::stopTunnel:
            // Needs no authorization, unlike stopAnyTunnel, because it is limited to the peer's
            // own uid.
            answer.error = manager_.stopTunnel(peer_, request->identifier);
            break;
        case Operation::stopAnyTunnel:
            whenAuthorized(request->id, AuthorizedAction::stopAnyTunnel, [this]() -> std::optional<PlatformError> {
                manager_.stopAnyTunnel();
                return std::nullopt;
            });
            return;
        case Operation::status: {
            auto result = manager_.status(peer_, request->identifier);
            if (auto* info = std::get_if<ConnectionInfo>(&result)) {
                answer.connection = *info;
            } else {
                answer.error = std::get<PlatformError>(result);
            }
            break;
        }
        case Operation::sendProviderMessage:
            // One provider message at a time: a second one is answered at once with neither
            // response nor error, and is not queued.
            if (messagePending_) break;  // "no data"
            // Set before the call, because the manager may run the callback before returning. Set
            // afterwards, the flag would then stay true and block each later message.
            messagePending_ = true;
            updateHold();
            manager_.sendProviderMessage(
                peer_, request->identifier, std::move(request->data),
                [weak = weak_from_this(), id = request->id](TunnelSessionManager::MessageResult result) {
                    auto self = weak.lock();
                    if (!self) return;
                    self->messagePending_ = false;
                    self->updateHold();
                    control::Reply late;
                    late.id = id;
                    // An empty optional means the provider had nothing to say: the reply then
                    // carries only its id, just like the refused second message.
                    if (auto* response = std::get_if<std::optional<Bytes>>(&result)) {
                        late.response = std::move(*response);
                    } else {
                        late.error = std::get<PlatformError>(result);
                    }
                    self->reply(std::move(late));
                });
            // Answered when the provider answers; the next request may come.
            if (!closed_) flow_.readNext();
            return;
        case Operation::subscribe:
            // Subscribing again succeeds without a second subscription, so the peer does not get
            // each event twice.
            if (!subscription_) {
                // The manager keeps this handler, so a shared pointer in it would keep the session
                // alive until someone unsubscribed.
                subscription_ = manager_.subscribe(peer_, [weak = weak_from_this()](const control::StatusEvent& event) {
                    if (auto self = weak.lock(); self && !self->closed_) {
                        self->send_(control::encodeServerMessage(event));
                    }
                });
                updateHold();
            }
            break;
    }
    reply(std::move(answer));
    // Sending may have ended the session, so the flag is tested again before asking for more.
    if (!closed_) flow_.readNext();
}

// ---- the listener ------------------------------------------------------------------

ControlServer::ControlServer(asio::io_context& io, std::filesystem::path socketPath, TunnelSessionManager& manager,
                             TunnelAuthorizer& authorizer, std::size_t maxQueuedBytes, Limits limits,
                             const ServiceHooks* hooks) {
    using std::filesystem::perms;
    xpc::Listener::Options options;
    // Mode 0666: each local user may connect. What a peer may do is decided later from its uid
    // and, for operations that affect the whole computer, by the authorizer.
    options.mode = perms::owner_read | perms::owner_write | perms::group_read | perms::group_write |
                   perms::others_read | perms::others_write;
    // The same limit decodeRequest applies, so a frame the listener lets through is not refused
    // for its length afterwards.
    options.maxFrameSize = control::maxFrameBytes;
    options.maxQueuedBytes = maxQueuedBytes;
    options.frameTimeout = limits.frameTimeout;
    options.idleTimeout = limits.idleTimeout;
    // Goes together with the readNext calls in the session. It keeps a request from overtaking one
    // that is still waiting for a password.
    options.oneFrameAtATime = true;
    options.maxConnections = limits.connections;
    options.maxConnectionsPerUid = limits.connectionsPerUid;
    listener_ = std::make_unique<xpc::Listener>(
        io, std::move(socketPath), options,
        [&io, &manager, &authorizer, hooks](const std::shared_ptr<xpc::Connection>& connection) {
            const auto executor = io.get_executor();
            // The connection's handlers own the session and the session owns these functions; a
            // shared pointer here would close the circle and neither would be freed. Once the
            // connection is gone, the functions do nothing.
            std::weak_ptr<xpc::Connection> weakConnection = connection;
            auto send = [weakConnection](std::string text) {
                if (auto c = weakConnection.lock()) c->send(xpc::Bytes(text.begin(), text.end()));
            };
            auto sendAndClose = [weakConnection](std::string text) {
                if (auto c = weakConnection.lock()) c->sendAndClose(xpc::Bytes(text.begin(), text.end()));
            };
            ControlSession::Flow flow;
            flow.readNext = [weakConnection] {
                if (auto c = weakConnection.lock()) c->readNext();
            };
            flow.hold = [weakConnection](bool held) {
                if (auto c = weakConnection.lock()) c->hold(held);
            };
            const auto& credentials = connection->peer();
            // The session gets its own duplicate of the pidfd, as it can outlive the connection
            // for a moment. A pidfd keeps naming the same process, whereas a bare pid can be
            // reused.
            PeerProcess process{credentials.uid, credentials.gid, credentials.pid,
                                PeerProcess::duplicate(credentials.pidfd.get())};
            auto session = std::make_shared<ControlSession>(manager, authorizer, executor, std::move(process),
                                                            std::move(send), std::move(sendAndClose), std::move(flow),
                                                            hooks);
            connection->setMessageHandler([session, executor](xpc::Bytes body) {
                // The body is moved into the posted lambda, which keeps the bytes alive while
                // receive looks at them through a string_view.
                asio::post(executor, [session, body = std::move(body)] {
                    session->receive(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
                });
            });
            // The handlers (and with them the session) are dropped when the
            // connection ends; the subscription goes with it.
            connection->setInvalidationHandler([session, executor] {
                // Posted like the requests, so closed_ and the subscription change on the
                // manager's executor. The lambda's own reference keeps the session alive until
                // end() has run, even after the connection has dropped its handlers.
                asio::post(executor, [session] { session->end(); });
            });
            return true;
        });
}

// Defined here because destroying the listener_ pointer needs the complete xpc::Listener type,
// which this file includes.
ControlServer::~ControlServer() = default;

}  // namespace zavo::netext
