#include "stream_processor.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <typeinfo>


#include "python_bindings.h"
#include "stream_packet.h"

std::string KvarStreamStatistics::repr() const {
  return "KvarStreamStatistics(received{events=" + std::to_string(received_events_packets) +
         ", identifiers=" + std::to_string(received_identifier_packets) +
         ", data=" + std::to_string(received_data_packets) +
         ", unresolved_data=" + std::to_string(received_unresolved_data_packets) +
         ", other=" + std::to_string(received_other_packets) +
         "}, errors{identifier=" + std::to_string(identifier_decoding_errors) +
         ", data=" + std::to_string(data_decoding_errors) +
         ", event=" + std::to_string(event_decoding_errors) +
         ", other=" + std::to_string(other_errors) + "})";
}

KvarStreamDecoder::KvarStreamDecoder(std::shared_ptr<ParameterMapDescriptor> parameter_map,
                                     bool silent_errors)
    : parameter_map(std::move(parameter_map)), silent_errors(silent_errors) {}

namespace {

// Pending signals (Ctrl-C) are looked at once per this many packets: soon
// enough to interrupt a long batch at once, seldom enough to cost nothing.
constexpr int signal_check_interval = 32768;

}  // namespace

void KvarStreamDecoder::process_packets(const nb::list &bytes_list) {
  // Python code runs inside the loop only where signals are handled, so the
  // list cannot change under the packet being decoded and its borrowed item
  // stays alive.
  Py_ssize_t count = PyList_Size(bytes_list.ptr());
  int until_signal_check = signal_check_interval;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject *item = PyList_GetItem(bytes_list.ptr(), i);
    if (item == nullptr) {
      throw nb::python_error();
    }
    if (!PyBytes_Check(item)) {
      throw std::bad_cast();
    }
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(item, &data, &size) != 0) {
      throw nb::python_error();
    }
    process_packet(reinterpret_cast<const uint8_t *>(data), static_cast<size_t>(size));
    if (--until_signal_check == 0) {
      until_signal_check = signal_check_interval;
      // A handler's exception (KeyboardInterrupt) ends the call like a failing
      // packet: what was done for the packets before stays done.
      if (PyErr_CheckSignals() != 0) {
        throw nb::python_error();
      }
      count = PyList_Size(bytes_list.ptr());  // the handler may have changed the list
    }
  }
}

void KvarStreamDecoder::process_packet(const uint8_t *data, size_t size) {
  // Every packet type is held to the data-packet header length.
  if (size < sizeof(streaming_data_packet_header_t)) {
    ++statistics.other_errors;
    if (!silent_errors) {
      throw nb::value_error("Input data too small to contain data packet header.");
    }
    return;
  }
  const uint8_t type = data[offsetof(stream_packet_header_t, type)];
  uint16_t identifier;
  std::memcpy(&identifier, data + offsetof(stream_packet_header_t, identifier), sizeof identifier);
  ParameterSet *const known = find_set(identifier);

  try {
    switch (type) {
      case STREAM_STREAM_PACKET_TYPE_IDENTIFIER:
        ++statistics.received_identifier_packets;
        if (known != nullptr) {
          known->parse_identifier_data(data, size);
        } else {
          auto set = ParameterSet::from_identifier_data(data, size, parameter_map);
          const uint16_t hash = set->get_hash();
          parameter_sets_map.emplace(hash, std::move(set));
        }
        break;
      case STREAM_STREAM_PACKET_TYPE_DATA:
        if (known == nullptr) {
          ++statistics.received_unresolved_data_packets;
        } else {
          ++statistics.received_data_packets;
          known->parse_data_packet(data, size);
        }
        break;
      case STREAM_STREAM_PACKET_TYPE_EVENT:
        ++statistics.received_events_packets;
        break;
      default:
        ++statistics.received_other_packets;
        break;
    }
  } catch (const std::exception &error) {
    switch (type) {
      case STREAM_STREAM_PACKET_TYPE_IDENTIFIER:
        ++statistics.identifier_decoding_errors;
        break;
      case STREAM_STREAM_PACKET_TYPE_DATA:
        ++statistics.data_decoding_errors;
        break;
      case STREAM_STREAM_PACKET_TYPE_EVENT:
        ++statistics.event_decoding_errors;
        break;
      default:
        ++statistics.other_errors;
        break;
    }
    if (!silent_errors) {
      throw nb::value_error(("Error processing packet: " + std::string(error.what())).c_str());
    }
  }
}

ParameterSet *KvarStreamDecoder::find_set(uint16_t identifier) {
  CachedSet &cached = recent_sets[identifier & 0xFF];
  if (cached.set != nullptr && cached.identifier == identifier) {
    return cached.set;
  }
  const auto found = parameter_sets_map.find(identifier);
  if (found == parameter_sets_map.end()) {
    return nullptr;
  }
  cached = {identifier, found->second.get()};
  return cached.set;
}

std::shared_ptr<ParameterSet> KvarStreamDecoder::get_parameter_set(uint16_t identifier) const {
  const auto found = parameter_sets_map.find(identifier);
  if (found == parameter_sets_map.end()) {
    throw nb::key_error("ParameterSet with the given identifier not found.");
  }
  return found->second;
}

std::vector<uint16_t> KvarStreamDecoder::get_parameter_set_identifiers() const {
  std::vector<uint16_t> identifiers;
  identifiers.reserve(parameter_sets_map.size());
  for (const auto &entry : parameter_sets_map) {
    identifiers.push_back(entry.first);
  }
  return identifiers;
}

void KvarStreamDecoder::clear_parameter_sets() {
  // Destroying a set can release the last reference to a Python object whose
  // finalizer calls back into this processor: the table is detached first, so
  // that such a call finds it empty rather than half destroyed.
  decltype(parameter_sets_map) detached;
  detached.swap(parameter_sets_map);
  recent_sets.fill({});
  detached.clear();
  std::fputs("Cleared all stored ParameterSets.\n", stdout);
}

const KvarStreamStatistics &KvarStreamDecoder::get_statistics() const { return statistics; }

void init_stream_processor(nb::module_ &m) {
  nb::class_<KvarStreamDecoder>(m, "StreamProcessor")
      .def(nb::init<std::shared_ptr<ParameterMapDescriptor>, bool>(), nb::arg("parameter_map"),
           nb::arg("silent_errors") = false,
           "Constructor for the StreamProcessor. Initializes with the parameter map.")
      .def("process_packets", &KvarStreamDecoder::process_packets, nb::arg("bytes_list"),
           "Process a list of bytes.")
      .def("get_parameter_set", &KvarStreamDecoder::get_parameter_set, nb::arg("identifier"),
           "Get a ParameterSet by its identifier.")
      .def("clear_parameter_sets", &KvarStreamDecoder::clear_parameter_sets,
           "Clear all stored ParameterSets.")
      .def("get_parameter_set_identifiers", &KvarStreamDecoder::get_parameter_set_identifiers,
           "Get a list of all stored ParameterSet identifiers.")
      .def_prop_ro("statistics", &KvarStreamDecoder::get_statistics,
                   nb::rv_policy::reference_internal, "Get the statistics of the stream processor.");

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
