// Python classes of the stream processor and its statistics, and the walk
// over a list of packets.
#include "stream_processor.h"

#include <cstddef>
#include <typeinfo>

#include "python_bindings.h"

namespace {

// Packets between two looks for pending signals (Ctrl-C): rare enough to
// cost nothing per packet, often enough to answer within milliseconds.
constexpr Py_ssize_t signal_interval = 32 * 1024;
// List items fetched (and their bytes prefetched) ahead of decoding.
constexpr Py_ssize_t lookahead = 16;

// Where an exact bytes object keeps its contents, measured once on a real
// object: the limited API has no macro for it, and the offset is the same for
// every object of the type.
size_t bytes_data_offset() {
  static const size_t offset = [] {
    nb::bytes probe("", 0);
    return static_cast<size_t>(PyBytes_AsString(probe.ptr()) -
                               reinterpret_cast<const char *>(probe.ptr()));
  }();
  return offset;
}

void process_packets(KvarStreamDecoder &decoder, const nb::list &bytes_list) {
  PyObject *const list = bytes_list.ptr();
  const size_t offset = bytes_data_offset();
  PyObject *items[lookahead];
  Py_ssize_t next_signal_check = signal_interval;
  for (Py_ssize_t start = 0;; start += lookahead) {
    // Read again each round: a signal handler may have changed the list.
    const Py_ssize_t count = std::min(PyList_Size(list) - start, lookahead);
    if (count <= 0) {
      return;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
      items[i] = PyList_GetItem(list, start + i);
      __builtin_prefetch(items[i]);
    }
    // No Python code runs while these are decoded, so the borrowed items
    // stay alive.
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject *item = items[i];
      const uint8_t *data;
      size_t size;
      if (Py_IS_TYPE(item, &PyBytes_Type)) {
        data = reinterpret_cast<const uint8_t *>(item) + offset;
        size = static_cast<size_t>(Py_SIZE(item));
      } else if (PyBytes_Check(item)) {
        char *contents = nullptr;
        Py_ssize_t length = 0;
        if (PyBytes_AsStringAndSize(item, &contents, &length) != 0) {
          throw nb::python_error();
        }
        data = reinterpret_cast<const uint8_t *>(contents);
        size = static_cast<size_t>(length);
      } else {
        throw std::bad_cast();
      }
      decoder.process_packet(data, size);
    }
    if (start + count >= next_signal_check) {
      next_signal_check += signal_interval;
      // A KeyboardInterrupt ends the call like an error: earlier packets
      // stay decoded.
      if (PyErr_CheckSignals() != 0) {
        throw nb::python_error();
      }
    }
  }
}

}  // namespace

void init_stream_processor(nb::module_ &m) {
  nb::class_<KvarStreamDecoder>(m, "StreamProcessor")
      .def(nb::init<std::shared_ptr<ParameterMapDescriptor>, bool>(), nb::arg("parameter_map"),
           nb::arg("silent_errors") = false,
           "Constructor for the StreamProcessor. Initializes with the parameter map.")
      .def("process_packets", &process_packets, nb::arg("bytes_list"), "Process a list of bytes.")
      .def(
          "get_parameter_set",
          [](const KvarStreamDecoder &decoder, uint16_t identifier) {
            auto found = decoder.find_parameter_set(identifier);
            if (found == nullptr) {
              throw nb::key_error("ParameterSet with the given identifier not found.");
            }
            return found;
          },
          nb::arg("identifier"), "Get a ParameterSet by its identifier.")
      .def("clear_parameter_sets", &KvarStreamDecoder::clear_parameter_sets,
           "Clear all stored ParameterSets.")
      .def("get_parameter_set_identifiers", &KvarStreamDecoder::get_parameter_set_identifiers,
           "Get a list of all stored ParameterSet identifiers.")
      .def_prop_ro("statistics", &KvarStreamDecoder::get_statistics,
                   nb::rv_policy::reference_internal,
                   "Get the statistics of the stream processor.");

  nb::class_<KvarStreamStatistics>(m, "KvarStreamStatistics")
      .def(nb::init<>())
      .def_ro("identifier_decoding_errors", &KvarStreamStatistics::identifier_decoding_errors)
      .def_ro("data_decoding_errors", &KvarStreamStatistics::data_decoding_errors)
      .def_ro("event_decoding_errors", &KvarStreamStatistics::event_decoding_errors)
      .def_ro("other_errors", &KvarStreamStatistics::other_errors)
      .def_ro("received_events_packets", &KvarStreamStatistics::received_events_packets)
      .def_ro("received_identifier_packets", &KvarStreamStatistics::received_identifier_packets)
      .def_ro("received_data_packets", &KvarStreamStatistics::received_data_packets)
      .def_ro("received_unresolved_data_packets",
              &KvarStreamStatistics::received_unresolved_data_packets)
      .def_ro("received_other_packets", &KvarStreamStatistics::received_other_packets)
      .def("__repr__", &KvarStreamStatistics::repr);
}
