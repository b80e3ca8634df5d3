#pragma once
// Handlers of the provider key commands of the settings screen and the model picker: store or
// clear a provider's personal or organisation key, the key status, whether an AI key is usable
// (which also imports keys found on a never-signed-in machine), the Pi agent's key slots, the
// model list, and the scan for keys on the machine with the adoption of one. Key values never
// appear in an answer: only masked keys and candidate ids.
// Register before the first call; handlers run on the dispatcher's threads.

namespace zorv::app {

class Dispatcher;

void register_provider_key_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
