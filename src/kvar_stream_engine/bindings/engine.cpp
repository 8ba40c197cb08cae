// Python class of the engine: its configuration as a typed record, packets in
// (from the native sources, or as a buffer with offsets), finished tables and
// a summary out.
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>

#include "bindings.h"
#include "engine.h"
#include "shared.h"

namespace {

using SharedEngine = Shared<Engine>;

// None stands for a value that was never set, so a time of 0 stays the int 0 and can be told from
// it.
nb::object optional_int(const std::optional<int64_t> &value) {
  return value ? nb::int_(*value) : nb::none();
}

// Gives (index, size) pairs in layout order, enough to compare the two layouts of a collision side
// by side.
nb::list items_list(const SetLayout &layout) {
  nb::list out;
  for (const LayoutItem &entry : layout.items) {
    out.append(nb::make_tuple(entry.index, entry.size));
  }
  return out;
}

// Copies a report into plain Python objects, so the result stays as it is while the engine decodes
// on. It needs the GIL, and the caller's claim on the engine, for as long as it reads the layout.
nb::dict set_dict(const SetReport &report) {
  nb::dict out;
  out["identifier"] = report.identifier;
  out["name"] = report.key;
  nb::list layout;
  for (const LayoutItem &entry : report.layout->items) {
    nb::dict described;
    described["index"] = entry.index;
    described["size"] = entry.size;
    // The pointer is null for an item without a known parameter; index and size still describe it.
    described["parameter"] = entry.parameter ? nb::cast(entry.parameter->name) : nb::none();
    layout.append(described);
  }
  out["layout"] = layout;
  out["rows"] = report.rows;
  out["unmapped"] = report.layout->unmapped();
  out["first_device_time"] = optional_int(report.first_device_time);
  out["last_device_time"] = optional_int(report.last_device_time);
  out["device_ticks"] = report.device_ticks;
  out["first_capture_ns"] = optional_int(report.first_capture_ns);
  out["last_capture_ns"] = optional_int(report.last_capture_ns);
  // The temporary gives Python a record of its own instead of a reference into the report, which
  // ends with the loop in source_dict.
  out["losses"] = nb::cast(LossReport(report.losses));
  nb::dict out_of_range;
  for (const auto &[name, count] : report.out_of_range) {
    out_of_range[nb::cast(name)] = count;
  }
  out["out_of_range"] = out_of_range;
  return out;
}

// Gathers what one stream knows for summary(), which holds the claim, so that the sets, counters
// and collisions belong to the same moment.
nb::dict source_dict(const DeviceStream &device) {
  nb::dict out;
  out["source"] = device.name();
  out["packets"] = device.packets();
  // A copy again: the counters in a summary do not move on with later packets.
  out["counters"] = nb::cast(Counters(device.counters()));
  out["events"] = device.events();
  nb::list sets;
  for (const SetReport &report : device.reports()) {
    sets.append(set_dict(report));
  }
  out["sets"] = sets;
  out["dropped_sets"] = device.dropped_reports();
  nb::list collisions;
  for (const Collision &collision : device.collisions()) {
    nb::dict entry;
    entry["identifier"] = collision.identifier;
    entry["earlier"] = items_list(*collision.earlier);
    entry["later"] = items_list(*collision.later);
    entry["packet"] = collision.packet;
    collisions.append(entry);
  }
  out["collisions"] = collisions;
  out["collision_count"] = device.collision_count();
  return out;
}

// Packets handed over as one buffer and, per packet, its offset and length,
// with optional capture times and indices into a list of source names.
void feed(SharedEngine &engine, nb::ndarray<const uint8_t, nb::ndim<1>, nb::c_contig> data,
          nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig> offsets,
          nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig> lengths,
          std::optional<nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig>> capture_ns,
          std::optional<nb::ndarray<const int32_t, nb::ndim<1>, nb::c_contig>> sources,
          std::vector<std::string> names) {
  const size_t count = offsets.shape(0);
  const auto size = static_cast<int64_t>(data.shape(0));
  // The optional arrays are compared only when given; the loops below index all of them with the
  // same i.
  if (lengths.shape(0) != count || (capture_ns && capture_ns->shape(0) != count) ||
      (sources && sources->shape(0) != count)) {
    throw nb::value_error("offsets, lengths, capture times and sources differ in length");
  }
  // Checks the whole batch before the first packet is delivered, so a bad offset, length or index
  // raises with nothing of the batch decoded.
  for (size_t i = 0; i < count; ++i) {
    const int64_t start = offsets.data()[i], length = lengths.data()[i];
    // The order of the tests matters: once start is within 0 and size, size - start cannot be
    // negative, and no sum start + length is formed that could overflow. With size 100, start 90
    // passes with length 10 and fails with 11; start 100 passes with length 0.
    if (start < 0 || length < 0 || start > size || length > size - start) {
      throw nb::value_error("a packet lies outside the buffer");
    }
    // The cast turns a negative index into a large one, -1 into 4294967295, so one comparison
    // catches both ends.
    if (sources && static_cast<uint32_t>(sources->data()[i]) >= names.size()) {
      throw nb::value_error("a source index is not in the list of names");
    }
  }
  // Plain pointers are taken while the GIL is held, so the loop below touches no Python object.
  // The arrays are parameters and keep their buffers alive until the call returns.
  const uint8_t *bytes = data.data();
  const int64_t *starts = offsets.data(), *sizes = lengths.data();
  const int64_t *times = capture_ns ? capture_ns->data() : nullptr;
  const int32_t *senders = sources ? sources->data() : nullptr;
  // Declared before the GIL is released, so it is destroyed after the GIL has been taken back: the
  // claim covers the whole decoding.
  Claim claim(engine);
  nb::gil_scoped_release released;
  // Each name's stream (without senders, the one stream of no name), looked
  // up at its first packet and again after the engine let a stream go.
  if (!sources) {
    // Names passed without sources are discarded; every packet then uses index 0, which this one
    // entry provides.
    names.assign(1, std::string());
  }
  std::vector<DeviceStream *> devices(names.size(), nullptr);
  // A flag beside the pointer, because null is also an answer of the lookup and should be
  // remembered like any other.
  std::vector<bool> looked_up(names.size(), false);
  uint64_t evictions = engine.evictions();
  for (size_t i = 0; i < count; ++i) {
    // The pointers in devices may dangle once a stream has been let go, and both a delivery and a
    // lookup can cause that, so the count is compared before every packet. If looking up B lets A
    // go, the next packet of A finds its flag cleared and looks A up again.
    if (engine.evictions() != evictions) {
      evictions = engine.evictions();
      // Clearing the flags is enough, as a pointer is overwritten before its next use. Names that
      // were refused get another try as well.
      looked_up.assign(names.size(), false);
    }
    const size_t sender = senders ? static_cast<size_t>(senders[i]) : 0;
    if (!looked_up[sender]) {
      devices[sender] = engine.device(names[sender]);
      looked_up[sender] = true;
    }
    // Null means that the engine gave no stream for this name. Its packets are counted as refused
    // and the batch goes on.
    if (devices[sender] != nullptr) {
      engine.deliver(*devices[sender], bytes + starts[i], static_cast<size_t>(sizes[i]),
                     times ? times[i] : 0);
    } else {
      engine.refuse_packet();
    }
  }
}

}  // namespace

void init_engine(nb::module_ &m) {
  nb::class_<Counters>(m, "Counters", "A source's packets by what became of them.")
      .def_ro("identifier_decoding_errors", &Counters::identifier_decoding_errors)
      .def_ro("data_decoding_errors", &Counters::data_decoding_errors)
      .def_ro("event_decoding_errors", &Counters::event_decoding_errors)
      .def_ro("other_errors", &Counters::other_errors)
      .def_ro("received_events_packets", &Counters::received_events_packets)
      .def_ro("received_identifier_packets", &Counters::received_identifier_packets)
      .def_ro("received_data_packets", &Counters::received_data_packets)
      .def_ro("received_unresolved_data_packets", &Counters::received_unresolved_data_packets)
      .def_ro("received_other_packets", &Counters::received_other_packets);

  nb::class_<LossReport>(m, "LossReport", "Counts over one set's data packets.")
      .def_ro("expected", &LossReport::expected)
      .def_ro("received", &LossReport::received)
      .def_ro("lost", &LossReport::lost)
      .def_ro("gaps", &LossReport::gaps)
      .def_ro("duplicates", &LossReport::duplicates)
      .def_ro("reordered", &LossReport::reordered)
      .def_ro("resets", &LossReport::resets)
      .def_ro("clock_wraps", &LossReport::clock_wraps)
      .def_ro("sequence_wraps", &LossReport::sequence_wraps);

  // Bound as Shared<Engine>, so that each method can claim it against use from other threads. The
  // base PacketSink has to be registered already, which init_io does; as a PacketSink the engine
  // can be passed straight to the read_into and receive_into methods.
  nb::class_<SharedEngine, PacketSink>(m, "Engine",
                                       "Decodes packets per source into finished tables per set.")
      .def_ro_static("flush_rows", &Engine::flush_rows,
                     "Rows of a set pending before its table is handed out.")
      .def_ro_static("flush_bytes", &Engine::flush_bytes,
                     "Bytes of rows and events pending before every table is handed out.")
      .def(
          "__init__",
          [](SharedEngine *engine, const EngineConfig &settings) {
            // nanobind hands __init__ raw memory of the right size; the object is constructed in
            // place.
            new (engine) SharedEngine("Engine", settings);
          },
          nb::arg("settings"))
      .def("feed", &feed, nb::arg("data"), nb::arg("offsets"), nb::arg("lengths"),
           nb::arg("capture_ns").none() = nb::none(), nb::arg("sources").none() = nb::none(),
           nb::arg("names") = std::vector<std::string>(),
           "Decodes the packets that lie at offsets, lengths in data.")
      .def(
          "collect",
          [](SharedEngine &engine, bool everything) {
            Claim claim(engine);
            // Declared outside the inner scope: the tables are finished without the GIL, which the
            // Python objects built from them afterwards need again.
            std::vector<Piece> pieces;
            {
              nb::gil_scoped_release released;
              pieces = engine.collect(everything);
            }
            nb::list out;
            for (Piece &piece : pieces) {
              // A negative identifier means none and becomes None, while 0 is a real identifier
              // and stays an int. The table is moved into its handle, not copied.
              out.append(
                  nb::make_tuple(piece.key, piece.source,
                                 piece.identifier < 0 ? nb::none() : nb::int_(piece.identifier),
                                 TableHandle{std::move(piece.table)}));
            }
            return out;
          },
          nb::arg("everything") = false,
          "Finished tables as (output name, source, set identifier or None, table): of the sets "
          "with many rows pending, or of all and the events with everything.")
      .def(
          "take_warnings",
          [](SharedEngine &engine) {
            Claim claim(engine);
            // The lambda returns by value, so the result is complete before the claim ends.
            return engine.take_warnings();
          },
          "Warnings since the last call.")
      .def(
          "summary",
          [](SharedEngine &engine) {
            // Held, together with the GIL, over the whole loop: no stream can be changed or let go
            // by another claimant while it is being described.
            Claim claim(engine);
            nb::dict out;
            nb::list sources;
            for (const auto &device : engine.devices()) {
              sources.append(source_dict(*device));
            }
            out["sources"] = sources;
            out["refused_packets"] = engine.refused_packets();
            out["warnings"] = engine.all_warnings();
            out["dropped_warnings"] = engine.dropped_warnings();
            return out;
          },
          "What every source sent: counters, sets, losses, events and collisions.");
}
