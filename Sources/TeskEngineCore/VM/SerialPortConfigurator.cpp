/*
 * Answers the messages a guest sends over its console channel: messageReceived picks a handler by
 * the action's name, and the handler sets the channel's type, replies on the same channel or
 * passes the message on. create() ties the dispatcher to the channel, and
 * createSerialPortConfiguration hands that channel's pipe ends to the machine's console port. The
 * channel's type is the state the handlers share: vm_initialize sets daemon, agent_init sets
 * agent, and clipboard text is accepted only while it is agent.
 */
#include "TeskEngineCore/VM/SerialPortConfigurator.hpp"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "TeskEngineCore/Communicator/ClipboardWriter.hpp"
#include "TeskEngineCore/Foundation/Logger.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/Foundation/OSVersion.hpp"
#include "TeskEngineCore/Foundation/UTF8.hpp"
#include "TeskEngineCore/VM/CodingSupport.hpp"
#include "TeskEngineCore/VM/Contracts.hpp"

namespace tesk {

using nlohmann::json;

namespace {

// The variable is read anew at each call, so the answer to agent_init and the check on arriving
// text each see its value at that moment. Only the exact text "true" turns sharing on; unset, "1"
// or "TRUE" leave it off.
bool clipboardSharingOn() {
    const char* value = std::getenv("TESK_CLIPBOARD_SHARING");
    return value && std::string(value) == "true";
}

// Always sent: bytes that are no text are replaced rather than lose the reply.
std::string nodeName() {
    if (const char* value = std::getenv("DEFAULTNODE_NAME")) return replacingInvalidUTF8(value);
    // gethostname is given 255 of the 256 zeroed bytes, so a name cut to fit still ends in a
    // terminator.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return replacingInvalidUTF8(buf);
}

// Flattens one metadata value to the text the guest gets: true becomes "1", null an empty text,
// and the array [1,2] the text "[1,2]". Strings are taken out first because dump() would put them
// in JSON quotes.
std::string valueText(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
    // A float without a fraction is written as an integer: 3.0 gives "3" where dump() would give
    // "3.0", while 2.5 stays "2.5".
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (d == static_cast<double>(static_cast<int64_t>(d)) && d > -9e18 && d < 9e18)
            return std::to_string(static_cast<int64_t>(d));
        return value.dump();
    }
    if (value.is_null()) return "";
    return value.dump();  // arrays and objects as their compact JSON
}

}  // namespace

std::shared_ptr<SerialPortConfigurator> SerialPortConfigurator::create(VMRuntimeConfiguration runtimeConfiguration,
                                                                       std::vector<Mount> mounts,
                                                                       const std::shared_ptr<Communicator>& communicator) {
    // The constructor is private and out of std::make_shared's reach, hence the plain new.
    std::shared_ptr<SerialPortConfigurator> dispatcher(
        new SerialPortConfigurator(std::move(runtimeConfiguration), std::move(mounts), communicator));
    communicator->onMessageReceived([dispatcher](const PipeActionResult& result) { dispatcher->messageReceived(result); });
    return dispatcher;
}

SerialPortConfigurator::SerialPortConfigurator(VMRuntimeConfiguration runtimeConfiguration, std::vector<Mount> mounts,
                                               const std::shared_ptr<Communicator>& communicator)
    : runtimeConfiguration_(std::move(runtimeConfiguration)),
      mounts_(std::move(mounts)),
      vmCommunicator_(communicator),
      logger_(TeskEngineCoreLogger::shared().logger()) {}

platform::VZVirtioConsoleDeviceSerialPortConfiguration SerialPortConfigurator::createSerialPortConfiguration() const {
    auto channel = vmCommunicator_.lock();
    if (!channel) throw std::logic_error("the console channel no longer exists");
    return {std::make_shared<platform::VZFileHandleSerialPortAttachment>(channel->pipeOutHandleForReading(),
                                                                         channel->pipeInHandleForWriting())};
}

void SerialPortConfigurator::messageReceived(const PipeActionResult& result) {
    // The locked pointer keeps the channel alive until the handler returns, which is why the
    // handlers can take a plain reference.
    auto channel = vmCommunicator_.lock();
    if (!channel) return;
    if (!result.action) {
        if (logger_) logger_->warning("No action on message received");
        return;
    }
    const std::string& action = *result.action;
    if (action == "vm_initialize") {
        handleVMInitializeAction(*channel, result);
    } else if (action == "vm_metadata") {
        handleVMMetadataAction(*channel);
    } else if (action == "vm_repartition") {
        handleVMRepartitionAction(*channel, result);
    } else if (action == "clipboard") {
        handleClipboardAction(*channel, result);
    } else if (action == "agent_init") {
        handleClipboardInitialiation(*channel);
    } else if (logger_) {
        logger_->warning("Unknown action on message received: " + action);
    }
}

void SerialPortConfigurator::handleVMInitializeAction(Communicator& channel, const PipeActionResult& result) {
    if (logger_) logger_->info("initializing daemon Communicator");
    channel.setType(CommunicatorType::daemon);
    // The type is already set by now, so a message without a response still marks the channel as
    // daemon but gets no mount list.
    if (!result.response || result.response->empty()) return;
    const auto& response = *result.response;
    auto version = response.find("vm_os_version");
    if (version != response.end() && !version->second.empty()) {
        // Major version 13 gets the list and 12 the warning. The list is sent even when it has no
        // mounts; a missing or empty version gets neither list nor warning.
        if (getOSMajorVersion(version->second) > 12) {
            // A path that is no text has its bad bytes replaced, as the node
            // name has, so that the other mounts are still announced.
            std::vector<Mount> announced;
            for (const auto& mount : mounts_) {
                std::optional<std::string> tag;
                if (mount.tag) tag = replacingInvalidUTF8(*mount.tag);
                announced.emplace_back(replacingInvalidUTF8(mount.src), replacingInvalidUTF8(mount.dest), tag);
            }
            channel.send(Contracts::VMToolsMountsMessage{"vm_initialize", std::move(announced)}.encode());
        } else if (logger_) {
            logger_->warning("Mounts are not supported for os versions older than macOS Ventura");
        }
    }
    auto tools = response.find("tools_version");
    if (tools != response.end() && logger_) logger_->info("Tesk VM tools version : " + tools->second);
}

void SerialPortConfigurator::handleClipboardInitialiation(Communicator& channel) {
    if (logger_) logger_->info("initializing agent Communicator");
    // From here on handleClipboardAction can accept text from this channel; a later vm_initialize
    // on it sets daemon and ends that.
    channel.setType(CommunicatorType::agent);
    channel.send(Contracts::VMClipboardInitMessage{"clipboard_init", clipboardSharingOn()}.encode());
}

// Starts from the node name and adds the items of the base64-coded JSON metadata. Metadata that
// cannot be decoded or parsed is logged and leaves the node name alone in the reply. The items
// [{"key":"a","value":true},{"key":"b"}] add a="1" and b="".
void SerialPortConfigurator::handleVMMetadataAction(Communicator& channel) {
    std::map<std::string, std::string> reply{{"tesk_node_name", nodeName()}};
    if (runtimeConfiguration_.vmMetadata) {
        auto bytes = coding::base64Decode(*runtimeConfiguration_.vmMetadata);
        std::string text = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
        if (!bytes || text.empty() || !isValidUTF8(text)) {
            if (logger_) logger_->warning("Oops, invalid input format!");
        } else {
            // Stays null when the parse throws, so the object test below skips it and the reply
            // still goes out.
            json doc;
            try {
                doc = json::parse(text);
            } catch (const json::exception& e) {
                // Not only syntax: a number beyond a double fails the parse too.
                if (logger_) logger_->error(std::string("Failed to load: ") + e.what());
            }
            if (doc.is_object()) {
                auto items = doc.find("items");
                if (items != doc.end() && items->is_array()) {
                    bool objectsOnly = true;
                    // One item that is no object discards the whole list, whereas an object
                    // without a text key is skipped on its own below.
                    for (const auto& item : *items) objectsOnly = objectsOnly && item.is_object();
                    if (objectsOnly) {
                        for (const auto& item : *items) {
                            auto key = item.find("key");
                            if (key == item.end() || !key->is_string()) continue;
                            auto value = item.find("value");
                            // The last item with a given key wins, and an item keyed
                            // "tesk_node_name" replaces the node name put in first.
                            reply[key->get<std::string>()] = value == item.end() ? "" : valueText(*value);
                        }
                    }
                }
            }
        }
    }
    channel.send(Contracts::VMToolsStandardMessage{"vm_metadata", std::move(reply)}.encode());
}

void SerialPortConfigurator::handleVMRepartitionAction(Communicator& channel, const PipeActionResult& result) {
    auto handler = channel.actionHandler(PipeActionType::repartition);
    // Both a missing handler and one without a callback end here with a log entry; this method
    // itself sends the guest no answer.
    if (!handler || !handler->onReply) {
        if (logger_) logger_->error("Handler not registered: repartition");
        return;
    }
    handler->onReply(result);
}

void SerialPortConfigurator::handleClipboardAction(Communicator& channel, const PipeActionResult& result) {
    if (!result.response) return;
    auto text = result.response->find("clipboard_contents");
    if (text == result.response->end()) return;
    // Guest text is taken only from the agent, and only with sharing on.
    if (!clipboardSharingOn() || channel.type() != CommunicatorType::agent) {
        // Only the size is logged, here and below, so that the copied text itself stays out of the
        // log.
        if (logger_)
            logger_->warning("Ignoring clipboard text from VM (" + std::to_string(text->second.size()) +
                             " bytes): sharing is off or the channel is not the agent's");
        return;
    }
    if (logger_) logger_->debug("Clipboard text from VM: " + std::to_string(text->second.size()) + " bytes");
    ClipboardWriter::shared().enqueueUpdate(text->second);
}

}  // namespace tesk
