// Requests are numbered per client; replies come back in any order and find
// their callback by number. When the connection ends every pending callback
// gets the connection-lost error, once.
#include <unistd.h>

#include <cstdlib>

#include <asio/post.hpp>

#include "zavo/netext/configuration_store.hpp"
#include "zavo/netext/tunnel_control.hpp"
#include "zavo/xpc/connection.hpp"

namespace zavo::netext {

using control::ErrorCode;
using control::makeError;
using control::Operation;

// State shared between the client object and the connection's handlers, which reach it through
// weak references. The mutex guards all fields, and user callbacks run after it is released,
// because they may call send(), which locks it again.
struct SocketTunnelControl::State {
    std::mutex mutex;
    std::shared_ptr<xpc::Connection> connection;
    std::map<uint64_t, std::function<void(control::Reply)>> pending;
    // Not reset on reconnect: if the first connection used 1 to 3, the next one begins at 4.
    uint64_t nextId = 1;
    EventCallback events;
    std::function<void()> disconnected;

    void closed(const std::shared_ptr<xpc::Connection>& which) {
        std::map<uint64_t, std::function<void(control::Reply)>> failed;
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex);
            // Ignores a connection that is no longer the current one, such as one the destructor
            // has already taken out of the state.
            if (connection != which) return;
            connection.reset();
            // Swapping under the lock decides who answers: send() then finds its entry gone and
            // stays silent. As the connection is already reset, a failed callback that sends again
            // opens a new one.
            failed.swap(pending);
            // The subscription ended with the connection, so the client must subscribe again. The
            // disconnect handler is kept for later connections.
            events = nullptr;
            handler = disconnected;
        }
        for (auto& [id, callback] : failed) {
            control::Reply reply;
            reply.id = id;
            reply.error = makeError(ErrorCode::connectionLost);
            callback(std::move(reply));
        }
        // Runs after the pending callbacks, so the requests have failed by the time the owner
        // hears of the disconnect.
        if (handler) handler();
    }

    void received(const std::shared_ptr<xpc::Connection>& which, const xpc::Bytes& body) {
        auto message = control::decodeServerMessage(
            std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        if (!message) {
            // A service that speaks nonsense cannot be trusted with the rest.
            which->invalidate();
            return;
        }
        if (auto* event = std::get_if<control::StatusEvent>(&*message)) {
            EventCallback callback;
            {
                std::lock_guard lock(mutex);
                // Copied under the lock, so the handler can be replaced or cleared while this
                // event is being delivered.
                callback = events;
            }
            if (callback) callback(*event);
            return;
        }
        auto& reply = std::get<control::Reply>(*message);
        std::function<void(control::Reply)> callback;
        {
            std::lock_guard lock(mutex);
            const auto it = pending.find(reply.id);
            // A number with no entry is dropped, for instance when the reply repeats one that was
            // already answered.
            if (it == pending.end()) return;
            callback = std::move(it->second);
            // Erased before the call, so neither a second reply nor closed() can reach the same
            // callback.
            pending.erase(it);
        }
        callback(std::move(reply));
    }
};

SocketTunnelControl::SocketTunnelControl(asio::io_context& io, std::filesystem::path socketPath)
    : io_(io), socketPath_(std::move(socketPath)), state_(std::make_shared<State>()) {}

SocketTunnelControl::~SocketTunnelControl() {
    std::shared_ptr<xpc::Connection> connection;
    {
        std::lock_guard lock(state_->mutex);
        connection = std::move(state_->connection);
        // Dropped without being called: after destruction no pending request is answered. This
        // also breaks a cycle, since the callback stored by subscribe() holds a reference to this
        // State.
        state_->pending.clear();
        state_->events = nullptr;
        state_->disconnected = nullptr;
    }
    // Called after the lock is released, because the invalidation handler leads to closed(), which
    // takes the same mutex.
    if (connection) connection->invalidate();
}

std::filesystem::path SocketTunnelControl::defaultSocketPath() {
    const char* runtime = std::getenv("ZAVO_RUNTIME_DIR");
    // An empty variable counts as unset. With ZAVO_RUNTIME_DIR=/tmp/z the result is
    // /tmp/z/netext.sock; without it, /run/zavo/netext.sock.
    const std::filesystem::path directory = runtime != nullptr && *runtime != '\0' ? runtime : "/run/zavo";
    return directory / "netext.sock";
}

// Connects on first use and again after a connection has ended. The lock is held while connecting,
// so two threads sending at once share one connection.
void SocketTunnelControl::send(control::Request request, std::function<void(control::Reply)> onReply) {
    std::shared_ptr<xpc::Connection> connection;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->connection) {
            std::error_code error;
            // What waits here is only our own requests; room for a burst of
            // saves of every configuration an owner may have.
            const xpc::Connection::Options options{
                .maxFrameSize = control::maxFrameBytes,
                .maxQueuedBytes = (ConfigurationStore::maxConfigurationsPerOwner + 1) * control::maxFrameBytes};
            auto fresh = xpc::Connection::connect(io_, socketPath_, options, error);
            // Only root runs the service. A socket served by another user (a
            // runtime directory pointed elsewhere) is not talked to; one of our
            // own uid could do nothing we cannot do ourselves.
            if (fresh && fresh->peer().uid != 0 && fresh->peer().uid != ::geteuid()) {
                // No handlers are installed yet, so this cannot lead into closed() while the mutex
                // is held here.
                fresh->invalidate();
                fresh.reset();
            }
            if (fresh) {
                // Weak on both sides: the State owns the connection and the connection owns its
                // handlers, so strong references would keep both alive in a cycle.
                std::weak_ptr<State> weakState = state_;
                std::weak_ptr<xpc::Connection> weakConnection = fresh;
                fresh->setMessageHandler([weakState, weakConnection](xpc::Bytes body) {
                    auto state = weakState.lock();
                    auto live = weakConnection.lock();
                    if (state && live) state->received(live, body);
                });
                fresh->setInvalidationHandler([weakState, weakConnection] {
                    auto state = weakState.lock();
                    auto live = weakConnection.lock();
                    if (state && live) state->closed(live);
                });
                // Stored before resume(), so that closed() recognises this connection as the
                // current one when it ends.
                state_->connection = fresh;
                fresh->resume();
            }
        }
        connection = state_->connection;
        if (connection) {
            request.id = state_->nextId++;
            // Registered before the request is sent, so even an immediate reply finds its
            // callback. onReply is copied, not moved, because the failure path below still needs
            // it.
            state_->pending.emplace(request.id, onReply);
        }
    }
    const auto text = control::encodeRequest(request);
    if (connection && connection->send(xpc::Bytes(text.begin(), text.end()))) return;

    // Not sent: no service, or the request is over the size cap.
    bool mine = !connection;
    if (connection) {
        std::lock_guard lock(state_->mutex);
        // Whoever removes the entry answers it. If request 7 could not be sent and closed() has
        // already swapped the map away, erase returns 0 and nothing more is done; a result of 1
        // means that the answer is due here.
        mine = state_->pending.erase(request.id) == 1;
    }
    if (!mine) return;  // the connection ended meanwhile and answered it
    const auto code = connection ? ErrorCode::configurationTooLarge : ErrorCode::connectionLost;
    // Posted so that onReply does not run inside send(), where the caller may not expect it yet.
    asio::post(io_, [onReply = std::move(onReply), id = request.id, code] {
        control::Reply reply;
        reply.id = id;
        reply.error = makeError(code);
        onReply(std::move(reply));
    });
}

namespace {

control::Request makeRequest(Operation operation, std::string identifier = {}) {
    control::Request request;
    request.operation = operation;
    request.identifier = std::move(identifier);
    return request;
}

// A reply that only says whether it worked.
auto errorOnly(TunnelControl::ErrorCallback callback) {
    // An empty error in the reply is passed on as it is and means success.
    return [callback = std::move(callback)](control::Reply reply) { callback(std::move(reply.error)); };
}

}  // namespace

void SocketTunnelControl::loadAll(LoadCallback callback) {
    send(makeRequest(Operation::loadAll), [callback = std::move(callback)](control::Reply reply) {
        if (reply.error) return callback(std::move(*reply.error));
        // A reply without a list is taken as no configurations, unlike the requests below that
        // treat a missing result as an error.
        callback(std::move(reply.configurations).value_or(std::vector<ConfigurationWithStatus>{}));
    });
}

void SocketTunnelControl::save(TunnelConfiguration configuration, SaveCallback callback) {
    auto request = makeRequest(Operation::save);
    request.configuration = std::move(configuration);
    send(std::move(request), [callback = std::move(callback)](control::Reply reply) {
        if (reply.error) return callback(std::move(*reply.error));
        // Success must bring the configuration back; a reply with neither an error nor a
        // configuration is reported as malformedRequest.
        if (!reply.configuration) return callback(makeError(ErrorCode::malformedRequest));
        callback(std::move(*reply.configuration));
    });
}

void SocketTunnelControl::remove(std::string identifier, ErrorCallback callback) {
    send(makeRequest(Operation::remove, std::move(identifier)), errorOnly(std::move(callback)));
}

void SocketTunnelControl::startTunnel(std::string identifier, std::optional<ProviderDictionary> options,
                                      ErrorCallback callback) {
    auto request = makeRequest(Operation::startTunnel, std::move(identifier));
    request.options = std::move(options);
    send(std::move(request), errorOnly(std::move(callback)));
}

void SocketTunnelControl::stopTunnel(std::string identifier, ErrorCallback callback) {
    send(makeRequest(Operation::stopTunnel, std::move(identifier)), errorOnly(std::move(callback)));
}

void SocketTunnelControl::status(std::string identifier, StatusCallback callback) {
    send(makeRequest(Operation::status, std::move(identifier)), [callback = std::move(callback)](control::Reply reply) {
        if (reply.error) return callback(std::move(*reply.error));
        if (!reply.connection) return callback(makeError(ErrorCode::malformedRequest));
        callback(*reply.connection);
    });
}

void SocketTunnelControl::sendProviderMessage(std::string identifier, Bytes data, MessageCallback callback) {
    auto request = makeRequest(Operation::sendProviderMessage, std::move(identifier));
    request.data = std::move(data);
    send(std::move(request), [callback = std::move(callback)](control::Reply reply) {
        if (reply.error) return callback(std::move(*reply.error));
        // An absent response is a valid result here, meaning that the provider had no data, so it
        // is passed on and not turned into an error.
        callback(std::move(reply.response));
    });
}

void SocketTunnelControl::subscribe(EventCallback events, ErrorCallback callback) {
    // Events may follow the reply at once, so the handler is in place first.
    {
        std::lock_guard lock(state_->mutex);
        // There is one slot for events: a second subscribe replaces the first handler.
        state_->events = events;
    }
    send(makeRequest(Operation::subscribe), [state = state_, callback = std::move(callback)](control::Reply reply) {
        if (reply.error) {
            std::lock_guard lock(state->mutex);
            // The handler was installed before the answer was known, so a refused subscription has
            // to take it out again.
            state->events = nullptr;
        }
        callback(std::move(reply.error));
    });
}

void SocketTunnelControl::stopAnyTunnel(ErrorCallback callback) {
    send(makeRequest(Operation::stopAnyTunnel), errorOnly(std::move(callback)));
}

void SocketTunnelControl::preferences(PreferencesCallback callback) {
    send(makeRequest(Operation::preferences), [callback = std::move(callback)](control::Reply reply) {
        if (reply.error) return callback(std::move(*reply.error));
        // The same rule as for status and save: no error and no value means that the reply cannot
        // be used.
        if (!reply.preferences) return callback(makeError(ErrorCode::malformedRequest));
        callback(*reply.preferences);
    });
}

void SocketTunnelControl::setPreferences(std::string identifier, control::ServicePreferences preferences,
                                         ErrorCallback callback) {
    auto request = makeRequest(Operation::setPreferences, std::move(identifier));
    request.preferences = preferences;
    send(std::move(request), errorOnly(std::move(callback)));
}

void SocketTunnelControl::diagnose(DiagnosisCallback callback) {
    send(makeRequest(Operation::diagnose), [callback = std::move(callback)](control::Reply reply) {
        if (reply.error) return callback(std::move(*reply.error));
        if (!reply.diagnosis) return callback(makeError(ErrorCode::malformedRequest));
        callback(std::move(*reply.diagnosis));
    });
}

// Holds one handler, and an empty function removes it. It can be set before the first request, as
// it belongs to the State and not to a connection.
void SocketTunnelControl::setDisconnectHandler(std::function<void()> handler) {
    std::lock_guard lock(state_->mutex);
    state_->disconnected = std::move(handler);
}

}  // namespace zavo::netext
