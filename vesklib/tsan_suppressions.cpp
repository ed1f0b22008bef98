// Compiled into every program that links the MQTT transport (an INTERFACE source of vesklib).
//
// The MQTT client libraries come from the distribution without ThreadSanitizer
// instrumentation: their own locking and reference counting is invisible to it, so it
// reports races on memory those libraries hand over (tokens, messages) that are in fact
// ordered. Reports with a frame inside them are dropped. Our code that runs on the
// library's threads is kept to handing work over through locked queues, so races in the
// transport's own logic still show up: they happen on the transport's threads.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpaho-mqttpp3.so.1\n"
         "race:libpaho-mqtt3as.so.1\n";
}
#endif
