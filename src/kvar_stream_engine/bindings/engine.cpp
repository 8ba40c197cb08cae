// Python class of the engine: its configuration from a plain dict, packets in
// (from the native sources, or as a buffer with offsets), finished tables and
// a summary out.
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>

#include "bindings.h"
#include "engine.h"

namespace {

template <typename T>
T item(const nb::dict &dict, const char *key, T otherwise) {
  return dict.contains(key) && !dict[key].is_none() ? nb::cast<T>(dict[key]) : otherwise;
}

Metadata metadata_of(const nb::handle &value) {
  Metadata metadata;
  if (!value.is_none()) {
    for (auto [key, text] : nb::cast<nb::dict>(value)) {
      metadata.emplace_back(nb::cast<std::string>(key), nb::cast<std::string>(text));
    }
  }
  return metadata;
}

// An int or a float: whole, or not.
void number(const nb::handle &value, bool &whole, int64_t &integer, double &real) {
  if (nb::isinstance<nb::int_>(value)) {
    whole = true;
    integer = nb::cast<int64_t>(value);
    real = static_cast<double>(integer);
  } else {
    whole = false;
    real = nb::cast<double>(value);
  }
}

// A column's limits as raw values: "limits": [low, high] of its type, or none.
std::optional<ValueLimits> limits_of(const nb::dict &column, const std::string &type) {
  const auto kind = ValueLimits::kind_of(type);
  if (!column.contains("limits") || column["limits"].is_none() || !kind) {
    return std::nullopt;
  }
  auto bounds = nb::cast<nb::list>(column["limits"]);
  ValueLimits limits;
  limits.kind = *kind;
  if (limits.is_real()) {
    limits.real_low = nb::cast<double>(bounds[0]);
    limits.real_high = nb::cast<double>(bounds[1]);
  } else if (limits.is_signed()) {
    limits.signed_low = nb::cast<int64_t>(bounds[0]);
    limits.signed_high = nb::cast<int64_t>(bounds[1]);
  } else {
    limits.unsigned_low = nb::cast<uint64_t>(bounds[0]);
    limits.unsigned_high = nb::cast<uint64_t>(bounds[1]);
  }
  return limits;
}

EngineConfig config_of(const nb::dict &settings) {
  EngineConfig config;
  for (nb::handle entry : nb::cast<nb::list>(settings["parameters"])) {
    auto parameter = nb::cast<nb::dict>(entry);
    ParameterSpec made;
    made.id = nb::cast<uint32_t>(parameter["id"]);
    made.name = nb::cast<std::string>(parameter["name"]);
    made.size = nb::cast<size_t>(parameter["size"]);
    for (nb::handle column_entry : nb::cast<nb::list>(parameter["columns"])) {
      auto column = nb::cast<nb::dict>(column_entry);
      ColumnSpec column_config;
      column_config.name = nb::cast<std::string>(column["name"]);
      column_config.type = nb::cast<std::string>(column["type"]);
      column_config.offset = nb::cast<size_t>(column["offset"]);
      column_config.metadata = metadata_of(column["metadata"]);
      column_config.physical = item<bool>(column, "physical", false);
      column_config.scale = item<double>(column, "scale", 1.0);
      column_config.add = item<double>(column, "add", 0.0);
      column_config.limits = limits_of(column, column_config.type);
      made.columns.push_back(std::move(column_config));
    }
    config.parameters.emplace(made.id, std::move(made));
  }
  if (settings.contains("sets")) {
    for (nb::handle entry : nb::cast<nb::list>(settings["sets"])) {
      auto named = nb::cast<nb::dict>(entry);
      config.set_names.emplace(nb::cast<std::vector<uint32_t>>(named["parameters"]),
                               nb::cast<std::string>(named["name"]));
    }
  }
  if (settings.contains("events")) {
    for (auto [identifier, name] : nb::cast<nb::dict>(settings["events"])) {
      config.event_names.emplace(nb::cast<uint16_t>(identifier), nb::cast<std::string>(name));
    }
  }
  if (settings.contains("tick") && !settings["tick"].is_none()) {
    auto tick = nb::cast<nb::dict>(settings["tick"]);
    auto made = std::make_unique<TickSpec>();
    made->text = nb::cast<std::string>(tick["text"]);
    made->unit = nb::cast<std::string>(tick["unit"]);
    number(tick["factor"], made->whole_factor, made->factor, made->float_factor);
    number(tick["ns"], made->whole_ns, made->ns, made->float_ns);
    config.tick = std::move(made);
  }
  config.native_names = item<bool>(settings, "native_names", false);
  config.window = item<int64_t>(settings, "window", config.window);
  config.max_delay_ns = item<int64_t>(settings, "max_delay_ns", config.max_delay_ns);
  config.merge_sources = item<bool>(settings, "merge_sources", false);
  if (settings.contains("limits")) {
    auto limits = nb::cast<nb::dict>(settings["limits"]);
    Limits &set = config.limits;
    set.sources = item<size_t>(limits, "sources", set.sources);
    set.proven_rows = item<uint64_t>(limits, "proven_rows", set.proven_rows);
    set.columns = item<size_t>(limits, "columns", set.columns);
    set.idle_layouts = item<size_t>(limits, "idle_layouts", set.idle_layouts);
    set.listed_collisions = item<size_t>(limits, "listed_collisions", set.listed_collisions);
    set.warnings = item<size_t>(limits, "warnings", set.warnings);
    set.layouts = item<size_t>(limits, "layouts", set.layouts);
  }
  return config;
}

nb::object optional_int(const std::optional<int64_t> &value) {
  return value ? nb::int_(*value) : nb::none();
}

// The counts of a record of 64-bit counters, by name, in a dict.
template <typename Record, size_t count>
nb::dict counts_dict(const Record &record,
                     const std::pair<const char *, uint64_t Record::*> (&fields)[count]) {
  nb::dict out;
  for (const auto &[name, field] : fields) {
    out[name] = record.*field;
  }
  return out;
}

const std::pair<const char *, uint64_t Counters::*> counter_fields[] = {
    {"identifier_decoding_errors", &Counters::identifier_decoding_errors},
    {"data_decoding_errors", &Counters::data_decoding_errors},
    {"event_decoding_errors", &Counters::event_decoding_errors},
    {"other_errors", &Counters::other_errors},
    {"received_events_packets", &Counters::received_events_packets},
    {"received_identifier_packets", &Counters::received_identifier_packets},
    {"received_data_packets", &Counters::received_data_packets},
    {"received_unresolved_data_packets", &Counters::received_unresolved_data_packets},
    {"received_other_packets", &Counters::received_other_packets}};

const std::pair<const char *, uint64_t LossReport::*> loss_fields[] = {
    {"expected", &LossReport::expected},
    {"received", &LossReport::received},
    {"lost", &LossReport::lost},
    {"gaps", &LossReport::gaps},
    {"duplicates", &LossReport::duplicates},
    {"reordered", &LossReport::reordered},
    {"resets", &LossReport::resets},
    {"clock_wraps", &LossReport::clock_wraps},
    {"sequence_wraps", &LossReport::sequence_wraps}};

nb::list items_list(const SetLayout &layout) {
  nb::list out;
  for (const LayoutItem &entry : layout.items) {
    out.append(nb::make_tuple(entry.index, entry.size));
  }
  return out;
}

nb::dict set_dict(const SetReport &report) {
  nb::dict out;
  out["identifier"] = report.identifier;
  out["name"] = report.key;
  nb::list layout;
  for (const LayoutItem &entry : report.layout->items) {
    nb::dict described;
    described["index"] = entry.index;
    described["size"] = entry.size;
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
  out["losses"] = counts_dict(report.losses, loss_fields);
  nb::dict out_of_range;
  for (const auto &[name, count] : report.out_of_range) {
    out_of_range[nb::cast(name)] = count;
  }
  out["out_of_range"] = out_of_range;
  return out;
}

nb::dict source_dict(const DeviceStream &device) {
  nb::dict out;
  out["source"] = device.name();
  out["packets"] = device.packets();
  out["counters"] = counts_dict(device.counters(), counter_fields);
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
void feed(Engine &engine, nb::ndarray<const uint8_t, nb::ndim<1>, nb::c_contig> data,
          nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig> offsets,
          nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig> lengths,
          std::optional<nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig>> capture_ns,
          std::optional<nb::ndarray<const int32_t, nb::ndim<1>, nb::c_contig>> sources,
          std::vector<std::string> names) {
  const size_t count = offsets.shape(0);
  const auto size = static_cast<int64_t>(data.shape(0));
  if (lengths.shape(0) != count || (capture_ns && capture_ns->shape(0) != count) ||
      (sources && sources->shape(0) != count)) {
    throw nb::value_error("offsets, lengths, capture times and sources differ in length");
  }
  for (size_t i = 0; i < count; ++i) {
    const int64_t start = offsets.data()[i], length = lengths.data()[i];
    if (start < 0 || length < 0 || start > size || length > size - start) {
      throw nb::value_error("a packet lies outside the buffer");
    }
    if (sources && static_cast<uint32_t>(sources->data()[i]) >= names.size()) {
      throw nb::value_error("a source index is not in the list of names");
    }
  }
  const uint8_t *bytes = data.data();
  const int64_t *starts = offsets.data(), *sizes = lengths.data();
  const int64_t *times = capture_ns ? capture_ns->data() : nullptr;
  const int32_t *senders = sources ? sources->data() : nullptr;
  nb::gil_scoped_release released;
  // Each name's stream (without senders, the one stream of no name), looked
  // up at its first packet and again after the engine let a stream go.
  if (!sources) {
    names.assign(1, std::string());
  }
  std::vector<DeviceStream *> devices(names.size(), nullptr);
  std::vector<bool> looked_up(names.size(), false);
  uint64_t evictions = engine.evictions();
  for (size_t i = 0; i < count; ++i) {
    if (engine.evictions() != evictions) {
      evictions = engine.evictions();
      looked_up.assign(names.size(), false);
    }
    const size_t sender = senders ? static_cast<size_t>(senders[i]) : 0;
    if (!looked_up[sender]) {
      devices[sender] = engine.device(names[sender]);
      looked_up[sender] = true;
    }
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
  nb::class_<Engine, PacketSink>(m, "Engine",
                                 "Decodes packets per source into finished tables per set.")
      .def(
          "__init__",
          [](Engine *engine, const nb::dict &settings) {
            new (engine) Engine(config_of(settings));
          },
          nb::arg("settings"))
      .def("feed", &feed, nb::arg("data"), nb::arg("offsets"), nb::arg("lengths"),
           nb::arg("capture_ns").none() = nb::none(), nb::arg("sources").none() = nb::none(),
           nb::arg("names") = std::vector<std::string>(),
           "Decodes the packets that lie at offsets, lengths in data.")
      .def(
          "collect",
          [](Engine &engine, bool everything) {
            std::vector<Piece> pieces;
            {
              nb::gil_scoped_release released;
              pieces = engine.collect(everything);
            }
            nb::list out;
            for (Piece &piece : pieces) {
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
      .def("take_warnings", &Engine::take_warnings, "Warnings since the last call.")
      .def(
          "summary",
          [](const Engine &engine) {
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
