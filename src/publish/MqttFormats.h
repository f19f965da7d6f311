#pragma once

#include "MqttPublisher.h"

#include <memory>

namespace ambrel {

// The two ways a publisher's session puts things on the wire.
std::unique_ptr<MqttPublisher::Format> makeJsonTopics(MqttPublisher& session);
std::unique_ptr<MqttPublisher::Format> makeSparkplugNode(MqttPublisher& session);

} // namespace ambrel
