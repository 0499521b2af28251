// Control messages over the shared JSON tree readers (json_tree.hpp): the
// configuration inside a message has the same form as in the store.
#include "zavo/netext/control_protocol.hpp"

#include <array>
#include <utility>

#include "json_tree.hpp"
#include "zavo/netext/serialization.hpp"

namespace zavo::netext::control {

namespace {

using namespace detail;

// Translates control requests, replies and status events between typed values and JSON text, and
// does the same for stored configurations. Encoding runs from a public encode function through the
// write helpers to dump; decoding parses the text and hands the tree to read helpers that nest the
// same way. A reader that meets a wrong type, a key it does not know or a bad nested value returns
// nullopt, and that fails the whole message. Writers leave out absent optional values and check
// nothing, so each writer and its reader must agree on key names and on which keys are required.
// The operation table below is shared by both directions.
constexpr std::array<std::pair<Operation, std::string_view>, 12> operationNames{{
    {Operation::loadAll, "loadAll"},
    {Operation::save, "save"},
    {Operation::remove, "remove"},
    {Operation::startTunnel, "start"},
    {Operation::stopTunnel, "stop"},
    {Operation::status, "status"},
    {Operation::sendProviderMessage, "message"},
    {Operation::subscribe, "subscribe"},
    {Operation::stopAnyTunnel, "stopAny"},
    {Operation::preferences, "preferences"},
    {Operation::setPreferences, "setPreferences"},
    {Operation::diagnose, "diagnose"},
}};

// An operation without a row in the table yields an empty name, which operationNamed finds in no
// row, so the receiver would refuse the request. A new Operation therefore needs a row and a
// larger array size, besides its cases in readRequest and writeRequest.
std::string_view nameOf(Operation operation) {
    for (const auto& [op, name] : operationNames) {
        if (op == operation) return name;
    }
    return {};
}

// The match is exact and uses the wire names, which differ from some enumerators: "start" gives
// Operation::startTunnel, while "startTunnel" gives nullopt.
std::optional<Operation> operationNamed(std::string_view name) {
    for (const auto& [op, text] : operationNames) {
        if (text == name) return op;
    }
    return std::nullopt;
}

// Accepts whole numbers from 0 to the top of uint64_t. For example 7 is read, while -1, 7.5 and
// "7" give nullopt.
std::optional<uint64_t> readUInt64(const json& value) {
    // The unsigned test has to come first: is_number_integer() is true for unsigned numbers too,
    // and 2^63 fetched as int64_t would come out negative and be refused by the next line.
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    // Covers a non-negative number that the tree holds as signed, as happens when a tree is built
    // from a signed value instead of being parsed.
    if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
    return std::nullopt;
}

// Binary data travels as Base64 inside a JSON string, the counterpart of encodeBase64 in
// writeRequest and writeReply. The type is tested first because get_ref throws when the value is
// not a string.
std::optional<Bytes> readData(const json& value) {
    if (!value.is_string()) return std::nullopt;
    return decodeBase64(value.get_ref<const std::string&>());
}

// ---- values ------------------------------------------------------------------

json writeError(const PlatformError& error) {
    // The three keys are written even when a text is empty, since readError refuses an error that
    // lacks one of them.
    return json{{"domain", writeText(error.domain)},
                {"code", error.code},
                {"description", writeText(error.localizedDescription)}};
}

// Used for a reply's own error and for the last disconnect error inside a connection, so a
// malformed error at either place makes the whole reply or event unreadable.
std::optional<PlatformError> readError(const json& value) {
    if (!value.is_object() || !hasOnlyKeys(value, {"domain", "code", "description"})) return std::nullopt;
    PlatformError error;
    if (!readRequired(value, "domain", readText, error.domain) || !readRequired(value, "code", readInt64, error.code) ||
        !readRequired(value, "description", readText, error.localizedDescription)) {
        return std::nullopt;
    }
    return error;
}

// This form is also what encodeConfigurationList produces. Renaming a key here without still
// accepting the old one in readConfiguration would make lists encoded earlier undecodable, not
// only messages between two programs.
json writeConfiguration(const TunnelConfiguration& configuration) {
    json object{{"identifier", writeText(configuration.identifier)},
                {"localizedDescription", writeText(configuration.localizedDescription)},
                {"enabled", configuration.enabled}};
    // A configuration without a protocol is written without the key, not with a null, and the
    // reader takes the missing key as "not set".
    if (configuration.protocolConfiguration) {
        object["protocolConfiguration"] = writeProtocol(*configuration.protocolConfiguration);
    }
    return object;
}

// Closed to unknown keys: a field added to writeConfiguration must also be added to the key list
// here, or each configuration carrying it is refused.
std::optional<TunnelConfiguration> readConfiguration(const json& value) {
    if (!value.is_object() ||
        !hasOnlyKeys(value, {"identifier", "localizedDescription", "enabled", "protocolConfiguration"})) {
        return std::nullopt;
    }
    TunnelConfiguration configuration;
    if (!readRequired(value, "identifier", readText, configuration.identifier) ||
        !readRequired(value, "localizedDescription", readText, configuration.localizedDescription) ||
        !readRequired(value, "enabled", readBool, configuration.enabled) ||
        !readOptional(value, "protocolConfiguration", readProtocol, configuration.protocolConfiguration)) {
        return std::nullopt;
    }
    return configuration;
}

// The status goes out as the enumerator's number, so the numeric values of VPNStatus are part of
// the format and cannot be reordered freely.
json writeConnection(const ConnectionInfo& connection) {
    json object{{"status", static_cast<int>(connection.status)}};
    if (connection.connectedDate) object["connectedDate"] = *connection.connectedDate;
    if (connection.lastDisconnectError) object["lastDisconnectError"] = writeError(*connection.lastDisconnectError);
    return object;
}

std::optional<ConnectionInfo> readConnection(const json& value) {
    if (!value.is_object() || !hasOnlyKeys(value, {"status", "connectedDate", "lastDisconnectError"})) {
        return std::nullopt;
    }
    ConnectionInfo connection;
    // Starts outside the accepted range, so only a status really read from the message can pass
    // the test below.
    int64_t status = -1;
    // Numbers 0 to 5 are accepted; 6 or -1 fails the connection and with it the enclosing message.
    // A VPNStatus with a higher value would be written by writeConnection but refused here until
    // this bound is raised.
    if (!readRequired(value, "status", readInt64, status) || status < 0 || status > 5 ||
        !readOptional(value, "connectedDate", readInt64, connection.connectedDate) ||
        !readOptional(value, "lastDisconnectError", readError, connection.lastDisconnectError)) {
        return std::nullopt;
    }
    // The range was checked on the int64_t before this cast, so a large number cannot be narrowed
    // into a valid-looking status first.
    connection.status = static_cast<VPNStatus>(status);
    return connection;
}

// Both switches are written even when false, because readPreferences requires both and does not
// assume a default for a missing one.
json writePreferences(const ServicePreferences& preferences) {
    return json{{"autoconnect", preferences.autoconnect}, {"blockWithoutVPN", preferences.blockWithoutVPN}};
}

std::optional<ServicePreferences> readPreferences(const json& value) {
    if (!value.is_object() || !hasOnlyKeys(value, {"autoconnect", "blockWithoutVPN"})) return std::nullopt;
    ServicePreferences preferences;
    if (!readRequired(value, "autoconnect", readBool, preferences.autoconnect) ||
        !readRequired(value, "blockWithoutVPN", readBool, preferences.blockWithoutVPN)) {
        return std::nullopt;
    }
    return preferences;
}

// All keys but settingsRecord are required by readDiagnosis. The nested preferences are those of
// the asking user, and the last flag says only that another user holds some.
json writeDiagnosis(const Diagnosis& diagnosis) {
    json object{{"guardInPlace", diagnosis.guardInPlace},
                {"guardRules", writeText(diagnosis.guardRules)},
                {"blocking", diagnosis.blocking},
                {"tunnelWanted", diagnosis.tunnelWanted},
                {"preferences", writePreferences(diagnosis.preferences)},
                {"preferencesOfAnotherUser", diagnosis.preferencesOfAnotherUser}};
    if (diagnosis.settingsRecord) object["settingsRecord"] = writeText(*diagnosis.settingsRecord);
    return object;
}

// Nested preferences go through readPreferences, so its strict key check applies inside a
// diagnosis as well.
std::optional<Diagnosis> readDiagnosis(const json& value) {
    if (!value.is_object() || !hasOnlyKeys(value, {"guardInPlace", "guardRules", "blocking", "tunnelWanted",
                                                   "settingsRecord", "preferences", "preferencesOfAnotherUser"})) {
        return std::nullopt;
    }
    Diagnosis diagnosis;
    if (!readRequired(value, "guardInPlace", readBool, diagnosis.guardInPlace) ||
        !readRequired(value, "guardRules", readText, diagnosis.guardRules) ||
        !readRequired(value, "blocking", readBool, diagnosis.blocking) ||
        !readRequired(value, "tunnelWanted", readBool, diagnosis.tunnelWanted) ||
        !readOptional(value, "settingsRecord", readText, diagnosis.settingsRecord) ||
        !readRequired(value, "preferences", readPreferences, diagnosis.preferences) ||
        !readRequired(value, "preferencesOfAnotherUser", readBool, diagnosis.preferencesOfAnotherUser)) {
        return std::nullopt;
    }
    return diagnosis;
}

json writeEntry(const ConfigurationWithStatus& entry) {
    return json{{"configuration", writeConfiguration(entry.configuration)},
                {"connection", writeConnection(entry.connection)}};
}

// Both halves are required: a configuration without its connection state is refused, even when the
// tunnel has never run.
std::optional<ConfigurationWithStatus> readEntry(const json& value) {
    if (!value.is_object() || !hasOnlyKeys(value, {"configuration", "connection"})) return std::nullopt;
    ConfigurationWithStatus entry;
    if (!readRequired(value, "configuration", readConfiguration, entry.configuration) ||
        !readRequired(value, "connection", readConnection, entry.connection)) {
        return std::nullopt;
    }
    return entry;
}

// All or nothing: one unreadable entry among ten discards the other nine, so the caller never
// takes a shortened list for the complete one. An empty array is valid and gives an empty vector,
// which differs from nullopt.
std::optional<std::vector<ConfigurationWithStatus>> readEntries(const json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<ConfigurationWithStatus> entries;
    entries.reserve(value.size());
    for (const auto& item : value) {
        auto entry = readEntry(item);
        if (!entry) return std::nullopt;
        entries.push_back(std::move(*entry));
    }
    return entries;
}

// ---- requests ------------------------------------------------------------------

std::optional<Request> readRequest(const json& value) {
    if (!value.is_object()) return std::nullopt;
    // The operation is read before anything else because it decides which other keys the request
    // may have.
    const json* op = member(value, "op");
    if (op == nullptr || !op->is_string()) return std::nullopt;
    const auto operation = operationNamed(op->get_ref<const std::string&>());
    if (!operation) return std::nullopt;

    Request request;
    request.operation = *operation;
    // Required for each operation, since the reply carries the same id and is matched to its
    // request by it. Later answers may arrive out of order, for instance a provider's response
    // after a status reply.
    if (!readRequired(value, "id", readUInt64, request.id)) return std::nullopt;
    // Each case names the complete set of keys for its operation, so a field meant for another one
    // is refused instead of ignored. For example {"id":7,"op":"status","identifier":"a"} is read,
    // but the same object with "data" added is not.
    switch (*operation) {
        case Operation::loadAll:
        case Operation::subscribe:
        case Operation::stopAnyTunnel:
        case Operation::preferences:
        case Operation::diagnose:
            if (!hasOnlyKeys(value, {"id", "op"})) return std::nullopt;
            return request;
        case Operation::setPreferences:
            // Request keeps the preferences as an optional, so they are read with readOptional and
            // their presence is tested afterwards. ControlSession::setPreferences dereferences
            // them without a check of its own and relies on this.
            if (!hasOnlyKeys(value, {"id", "op", "identifier", "preferences"}) ||
                !readRequired(value, "identifier", readText, request.identifier) ||
                !readOptional(value, "preferences", readPreferences, request.preferences) || !request.preferences) {
                return std::nullopt;
            }
            return request;
        case Operation::save:
            // The configuration is made mandatory in the same two steps as the preferences above;
            // ControlSession::receive dereferences it when saving.
            if (!hasOnlyKeys(value, {"id", "op", "configuration"}) ||
                !readOptional(value, "configuration", readConfiguration, request.configuration) ||
                !request.configuration) {
                return std::nullopt;
            }
            return request;
        case Operation::remove:
        case Operation::stopTunnel:
        case Operation::status:
            if (!hasOnlyKeys(value, {"id", "op", "identifier"}) ||
                !readRequired(value, "identifier", readText, request.identifier)) {
                return std::nullopt;
            }
            return request;
        case Operation::startTunnel:
            // Options are the one field here that may be missing; the request then keeps an empty
            // optional, and a start without options differs from one with an empty dictionary.
            if (!hasOnlyKeys(value, {"id", "op", "identifier", "options"}) ||
                !readRequired(value, "identifier", readText, request.identifier) ||
                !readOptional(value, "options", readDictionary, request.options)) {
                return std::nullopt;
            }
            return request;
        case Operation::sendProviderMessage:
            // The data key must be present and valid Base64, even when the message to the provider
            // is empty.
            if (!hasOnlyKeys(value, {"id", "op", "identifier", "data"}) ||
                !readRequired(value, "identifier", readText, request.identifier) ||
                !readRequired(value, "data", readData, request.data)) {
                return std::nullopt;
            }
            return request;
    }
    // Each operation in the name table has a case that returns, so this is reached only if a row
    // is added to the table without a case here.
    return std::nullopt;
}

// Mirrors readRequest case by case: a key added on one side only makes the request unreadable,
// because the reader refuses both missing and surplus keys.
json writeRequest(const Request& request) {
    json object{{"id", request.id}, {"op", std::string(nameOf(request.operation))}};
    switch (request.operation) {
        case Operation::loadAll:
        case Operation::subscribe:
        case Operation::stopAnyTunnel:
        case Operation::preferences:
        case Operation::diagnose:
            break;
        case Operation::setPreferences:
            object["identifier"] = writeText(request.identifier);
            // A caller that left the preferences unset sends the default values. Dereferencing the
            // empty optional would be undefined, and leaving the key out would make the request
            // unreadable. The save case below does the same with a default configuration.
            object["preferences"] = writePreferences(request.preferences.value_or(ServicePreferences{}));
            break;
        case Operation::save:
            object["configuration"] = writeConfiguration(request.configuration.value_or(TunnelConfiguration{}));
            break;
        case Operation::remove:
        case Operation::stopTunnel:
        case Operation::status:
            object["identifier"] = writeText(request.identifier);
            break;
        case Operation::startTunnel:
            object["identifier"] = writeText(request.identifier);
            // Only options that were given are written, which keeps the difference between none
            // and an empty dictionary across the wire.
            if (request.options) object["options"] = writeDictionary(*request.options);
            break;
        case Operation::sendProviderMessage:
            object["identifier"] = writeText(request.identifier);
            object["data"] = encodeBase64(request.data);
            break;
    }
    return object;
}

// ---- replies and events --------------------------------------------------------

json writeReply(const Reply& reply) {
    // Starts from the id alone and adds a key for each optional that is set. A plain success, such
    // as removing configuration "a" with request 7, is therefore just {"id":7}.
    json object{{"id", reply.id}};
    if (reply.error) object["error"] = writeError(*reply.error);
    // Tests whether a list was given, not whether it has entries: a user without configurations
    // gets "configurations":[] and can tell that from a reply that carries no list.
    if (reply.configurations) {
        json list = json::array();
        for (const auto& entry : *reply.configurations) list.push_back(writeEntry(entry));
        object["configurations"] = std::move(list);
    }
    if (reply.configuration) object["configuration"] = writeConfiguration(*reply.configuration);
    if (reply.connection) object["connection"] = writeConnection(*reply.connection);
    if (reply.response) object["response"] = encodeBase64(*reply.response);
    if (reply.preferences) object["preferences"] = writePreferences(*reply.preferences);
    if (reply.diagnosis) object["diagnosis"] = writeDiagnosis(*reply.diagnosis);
    return object;
}

// Only the id is required, and the reader does not check which results belong together. It cannot
// know the operation that was asked, so the caller has to match the fields to its own request by
// id.
std::optional<Reply> readReply(const json& value) {
    if (!value.is_object() ||
        !hasOnlyKeys(value, {"id", "error", "configurations", "configuration", "connection", "response",
                             "preferences", "diagnosis"})) {
        return std::nullopt;
    }
    Reply reply;
    if (!readRequired(value, "id", readUInt64, reply.id) || !readOptional(value, "error", readError, reply.error) ||
        !readOptional(value, "configurations", readEntries, reply.configurations) ||
        !readOptional(value, "configuration", readConfiguration, reply.configuration) ||
        !readOptional(value, "connection", readConnection, reply.connection) ||
        !readOptional(value, "response", readData, reply.response) ||
        !readOptional(value, "preferences", readPreferences, reply.preferences) ||
        !readOptional(value, "diagnosis", readDiagnosis, reply.diagnosis)) {
        return std::nullopt;
    }
    return reply;
}

// An event has no id because it answers no request; the configuration's identifier says whose
// connection changed.
std::optional<StatusEvent> readEvent(const json& value) {
    if (!value.is_object() || !hasOnlyKeys(value, {"identifier", "connection"})) return std::nullopt;
    StatusEvent event;
    if (!readRequired(value, "identifier", readText, event.identifier) ||
        !readRequired(value, "connection", readConnection, event.connection)) {
        return std::nullopt;
    }
    return event;
}

}  // namespace

// Nothing is checked on the way out, neither the size nor whether the fields fit the operation;
// decodeRequest does that at the other end.
std::string encodeRequest(const Request& request) { return dump(writeRequest(request)); }

// The message is wrapped in an object whose single key, "reply" or "event", tells the receiver
// which reader to use. Reply 7 with nothing else becomes {"reply":{"id":7}}.
std::string encodeServerMessage(const ServerMessage& message) {
    if (const auto* reply = std::get_if<Reply>(&message)) return dump(json{{"reply", writeReply(*reply)}});
    const auto& event = std::get<StatusEvent>(message);
    // The event object is built in place, so its two keys have to stay in step with the list in
    // readEvent.
    return dump(json{{"event", json{{"identifier", writeText(event.identifier)},
                                    {"connection", writeConnection(event.connection)}}}});
}

std::optional<Request> decodeRequest(std::string_view text) {
    // The length is checked before parsing, so an oversized text costs no parsing work. A text of
    // exactly maxFrameBytes is still accepted.
    if (text.size() > maxFrameBytes) return std::nullopt;
    const auto document = parseStrict(text);
    if (!document) return std::nullopt;
    return readRequest(*document);
}

std::optional<ServerMessage> decodeServerMessage(std::string_view text) {
    if (text.size() > maxFrameBytes) return std::nullopt;
    const auto document = parseStrict(text);
    // Exactly one key is allowed, so an object carrying both "reply" and "event", or either one
    // beside an unknown key, is refused and not half read.
    if (!document || !document->is_object() || document->size() != 1) return std::nullopt;
    if (const json* reply = member(*document, "reply")) {
        auto decoded = readReply(*reply);
        if (!decoded) return std::nullopt;
        return ServerMessage(std::move(*decoded));
    }
    if (const json* event = member(*document, "event")) {
        auto decoded = readEvent(*event);
        if (!decoded) return std::nullopt;
        return ServerMessage(std::move(*decoded));
    }
    // The single key was neither of the two known ones.
    return std::nullopt;
}

// The configuration itself (for the store and the size limit) uses the same
// form as inside messages.
std::string encodeConfiguration(const TunnelConfiguration& configuration) {
    // The text has the same length as the configuration takes up inside a message, apart from the
    // envelope around it.
    return dump(writeConfiguration(configuration));
}

// Refuses the whole list when one item cannot be read. "[]" gives an empty list and unreadable
// text gives nullopt, and a caller that writes the list back must keep the two apart or it would
// replace unreadable content with nothing. Unlike the message decoders it sets no length limit.
std::optional<std::vector<TunnelConfiguration>> decodeConfigurationList(std::string_view text) {
    const auto document = parseStrict(text);
    if (!document || !document->is_array()) return std::nullopt;
    std::vector<TunnelConfiguration> list;
    for (const auto& item : *document) {
        auto configuration = readConfiguration(item);
        if (!configuration) return std::nullopt;
        list.push_back(std::move(*configuration));
    }
    return list;
}

// Keeps the order of the vector, which decodeConfigurationList restores. An empty vector gives
// "[]", because the tree starts as an array and not as null.
std::string encodeConfigurationList(const std::vector<TunnelConfiguration>& configurations) {
    json list = json::array();
    for (const auto& configuration : configurations) list.push_back(writeConfiguration(configuration));
    return dump(list);
}

// Builds an error in this protocol's domain whose number is the enumerator's value, so renumbering
// ErrorCode changes what peers receive. The lambda returns views of string literals, which are
// copied into the result at the end.
PlatformError makeError(ErrorCode code) {
    const auto text = [code]() -> std::string_view {
        switch (code) {
            case ErrorCode::malformedRequest: return "The request could not be read.";
            case ErrorCode::notFound: return "No such tunnel configuration.";
            case ErrorCode::tooManyConfigurations: return "Too many tunnel configurations (at most 16 per user).";
            // The figures here and in the text about too many configurations are plain words, not
            // derived from the limits themselves, and have to be edited along with them.
            case ErrorCode::configurationTooLarge: return "The tunnel configuration is too large (at most 1 MiB each, 1.875 MiB for all of a user's configurations).";
            case ErrorCode::invalidConfiguration: return "The tunnel configuration is invalid.";
            case ErrorCode::anotherTunnelRunning: return "A tunnel is already running.";
            case ErrorCode::configurationDisabled: return "The tunnel configuration is disabled.";
            case ErrorCode::noProvider: return "No tunnel provider is registered for this configuration.";
            case ErrorCode::notRunning: return "The tunnel is not running.";
            case ErrorCode::storageFailed: return "The tunnel configuration could not be stored.";
            case ErrorCode::connectionLost: return "The connection to the tunnel service was lost.";
            case ErrorCode::settingsFailed: return "The network settings could not be applied.";
            case ErrorCode::tunnelOfAnotherUser:
                return "VPN уже подключён другим пользователем этого компьютера. Подключиться можно, когда он "
                       "отключит VPN.";
            case ErrorCode::notAuthorized:
                return "Система не разрешила подключить VPN: подключение меняет сеть всего компьютера, для этого "
                       "нужен пароль администратора.";
            case ErrorCode::preferencesOfAnotherUser:
                return "Эти настройки VPN задал другой пользователь этого компьютера: изменить их может он или "
                       "администратор.";
        }
        // Kept outside the switch, which has no default, so a compiler can warn about an
        // enumerator without a text. A number cast to ErrorCode that matches none ends here.
        return "Unknown error.";
    }();
    return PlatformError{std::string(errorDomain), static_cast<int64_t>(code), std::string(text)};
}

// Keeps the settingsFailed code and adds the reason to its description. With "no route" it reads
// "The network settings could not be applied: no route"; an empty reason leaves the standard
// sentence as it is.
PlatformError settingsError(std::string_view reason) {
    auto error = makeError(ErrorCode::settingsFailed);
    if (!reason.empty()) {
        // Drops the sentence's full stop to make room for the colon. This relies on the
        // settingsFailed text ending in one single-byte character.
        error.localizedDescription.pop_back();
        error.localizedDescription += ": ";
        error.localizedDescription += reason;
    }
    return error;
}

}  // namespace zavo::netext::control
