/*
 * Keeps the controller's copy of the service preferences in step with the VPN service. load and
 * set send a request through the manager's control channel, update the copy when the answer is
 * good, and then call changed and the caller's done. A failed set leaves the last known values in
 * place and puts a text for the user in message_.
 */
#include "zavo/app/service_preferences.hpp"

namespace zavo::app {

using netext::control::ErrorCode;

std::string ServicePreferencesController::textOf(const netext::PlatformError& error) {
    // The service's own Russian texts are meant for the user; the English
    // ones are not.
    if (error.domain == netext::control::errorDomain &&
        (error.code == int64_t(ErrorCode::notAuthorized) || error.code == int64_t(ErrorCode::preferencesOfAnotherUser) ||
         error.code == int64_t(ErrorCode::tunnelOfAnotherUser))) {
        return error.localizedDescription;
    }
    return std::string(Texts::unavailable);
}

std::optional<std::string_view> ServicePreferencesController::blockingNote() const {
    // The note is given only while blocking is on and the tunnel is fully disconnected, not while
    // it is connecting or disconnecting.
    if (!values_.blockWithoutVPN || manager_.status() != netext::VPNStatus::disconnected) return std::nullopt;
    return Texts::blockingNote;
}

// A failed load keeps the old values and loaded_ and sets no message, but changed and done still
// run.
void ServicePreferencesController::load(std::function<void()> done) {
    manager_.control().preferences([this, done = std::move(done)](auto result) {
        if (auto* values = std::get_if<netext::control::ServicePreferences>(&result)) {
            values_ = *values;
            loaded_ = true;
        }
        changed();
        if (done) done();
    });
}

void ServicePreferencesController::set(netext::control::ServicePreferences values, std::function<void(bool)> done) {
    const auto& configuration = manager_.configuration();
    // The request is made under the profile's identifier, so without one it is refused here and
    // done(false) runs before set returns.
    if (!configuration || configuration->configuration.identifier.empty()) {
        message_ = std::string(Texts::noProfile);
        changed();
        if (done) done(false);
        return;
    }
    // Set and announced before the request goes out, so the busy state is visible while the answer
    // is awaited.
    working_ = true;
    message_.reset();
    changed();
    manager_.control().setPreferences(configuration->configuration.identifier, values,
                                      [this, values, done = std::move(done)](std::optional<netext::PlatformError> error) {
                                          working_ = false;
                                          if (error) {
                                              message_ = textOf(*error);
                                          } else {
                                              // The new values are stored only once the service
                                              // has accepted them. They then count as loaded, even
                                              // if load has not succeeded before.
                                              values_ = values;
                                              loaded_ = true;
                                          }
                                          changed();
                                          if (done) done(!error);
                                      });
}

}  // namespace zavo::app
