// Compiled into every program that links the MQTT transport or the partner endpoint
// simulator (an INTERFACE source of both).
//
// The MQTT client libraries and cpp-httplib come from the distribution without ThreadSanitizer
// instrumentation: their own locking and reference counting is invisible to it, so it
// reports races on memory those libraries hand over (tokens, messages) that are in fact
// ordered. Reports with a frame inside them are dropped. Our code that runs on the
// library's threads is kept to handing work over through locked queues, so races in the
// transport's own logic still show up: they happen on the transport's threads.
#if defined(__SANITIZE_THREAD__)
// Weak: a program may receive this file through several libraries (the transport, the
// partner endpoint simulator), and the copies are the same.
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions() {
  return "race:libmosquitto.so.1\n"
         "race:libpaho-mqttpp3.so.1\n"
         "race:libpaho-mqtt3as.so.1\n"
         "race:libcpp-httplib.so.0.11\n";
}
#endif
