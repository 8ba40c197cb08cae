// The engine's settings as typed Python records, filled in field by field:
// a misspelt field is an AttributeError and a value of the wrong type a
// TypeError, never a silent default. Lists are assigned whole (reading one
// gives a copy).
#include <nanobind/stl/map.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/unordered_map.h>

#include "bindings.h"
#include "config.h"

namespace {

// A whole number, or not: the ticks' factors are either.
nb::object number(bool whole, int64_t integer, double real) {
  // The flag alone picks the field, so the other one may hold a stale value: number(true, 5, 5.0)
  // gives the int 5, number(false, 5, 0.5) the float 0.5.
  return whole ? nb::object(nb::int_(integer)) : nb::object(nb::float_(real));
}

void set_number(const nb::handle &value, bool &whole, int64_t &integer, double &real) {
  whole = nb::isinstance<nb::int_>(value);
  if (whole) {
    integer = nb::cast<int64_t>(value);
    // Keeps real in step, so that it holds the value in both cases; an integer beyond 2^53 may be
    // rounded here, while integer stays exact.
    real = static_cast<double>(integer);
  } else {
    // integer keeps what it held before, so it has a meaning only while whole is set.
    real = nb::cast<double>(value);
  }
}

// The raw values within the map's limits, as (low, high) of the column's type.
nb::object limits_of(const ColumnSpec &column) {
  if (!column.limits) {
    return nb::none();
  }
  const ValueLimits &limits = *column.limits;
  // The kind stored with the limits selects the pair to read, the same one that set_limits filled;
  // the other pairs were not set there.
  if (limits.is_real()) {
    return nb::make_tuple(limits.real_low, limits.real_high);
  }
  if (limits.is_signed()) {
    return nb::make_tuple(limits.signed_low, limits.signed_high);
  }
  return nb::make_tuple(limits.unsigned_low, limits.unsigned_high);
}

// Reads column.type at the moment of the call, so the type has to be assigned first. A type
// assigned later does not convert limits that are already stored.
void set_limits(ColumnSpec &column, const nb::handle &bounds) {
  if (bounds.is_none()) {
    column.limits.reset();
    return;
  }
  // An empty kind means the type takes no limits; the error leaves the column as it was.
  const auto kind = ValueLimits::kind_of(column.type);
  if (!kind) {
    throw nb::value_error(("a column of type '" + column.type + "' has no limits").c_str());
  }
  // The bounds stay Python objects until the kind is known. Cast to double at once, an unsigned
  // bound such as 2^64 - 1 would lose its last digits.
  auto [low, high] = nb::cast<std::pair<nb::object, nb::object>>(bounds);
  ValueLimits limits;
  limits.kind = *kind;
  if (limits.is_real()) {
    limits.real_low = nb::cast<double>(low);
    limits.real_high = nb::cast<double>(high);
  } else if (limits.is_signed()) {
    limits.signed_low = nb::cast<int64_t>(low);
    limits.signed_high = nb::cast<int64_t>(high);
  } else {
    limits.unsigned_low = nb::cast<uint64_t>(low);
    limits.unsigned_high = nb::cast<uint64_t>(high);
  }
  // Assigned last, as a whole: a bound that fails to convert, say -1 for an unsigned column,
  // throws above and the earlier limits remain.
  column.limits = limits;
}

}  // namespace

void init_config(nb::module_ &m) {
  nb::class_<Limits>(m, "Limits", "Most of what a peer can make the engine keep.")
      .def(nb::init<>())
      .def_rw("sources", &Limits::sources)
      .def_rw("proven_rows", &Limits::proven_rows)
      .def_rw("columns", &Limits::columns)
      .def_rw("idle_layouts", &Limits::idle_layouts)
      .def_rw("listed_collisions", &Limits::listed_collisions)
      .def_rw("warnings", &Limits::warnings)
      .def_rw("layouts", &Limits::layouts)
      .def_rw("event_bytes", &Limits::event_bytes);

  nb::class_<ColumnSpec>(m, "ColumnSpec", "One output column of a mapped parameter.")
      .def(nb::init<>())
      .def_rw("name", &ColumnSpec::name)
      .def_rw("type", &ColumnSpec::type)
      .def_rw("offset", &ColumnSpec::offset)
      .def_rw("metadata", &ColumnSpec::metadata)
      .def_rw("physical", &ColumnSpec::physical)
      .def_rw("scale", &ColumnSpec::scale)
      .def_rw("add", &ColumnSpec::add)
      .def_prop_rw("limits", &limits_of, &set_limits, nb::arg("bounds").none(),
                   "The raw values within the map's limits, (low, high), or None; set after "
                   "the type, whose kind of number they are.");

  nb::class_<ParameterSpec>(m, "ParameterSpec", "A parameter a device may send.")
      .def(nb::init<>())
      .def_rw("id", &ParameterSpec::id)
      .def_rw("name", &ParameterSpec::name)
      .def_rw("size", &ParameterSpec::size)
      .def_rw("columns", &ParameterSpec::columns);

  nb::class_<TickSpec>(m, "TickSpec", "The device clock's tick, as the time columns need it.")
      .def(nb::init<>())
      .def_rw("text", &TickSpec::text)
      .def_rw("unit", &TickSpec::unit)
      .def_prop_rw(
          "factor",
          [](const TickSpec &tick) {
            // The flag and its two values appear in Python as one number, so a script cannot set
            // them at odds with each other.
            return number(tick.whole_factor, tick.factor, tick.float_factor);
          },
          [](TickSpec &tick, const nb::handle &value) {
            set_number(value, tick.whole_factor, tick.factor, tick.float_factor);
          },
          "A tick in the unit: an int, or a float where it is no whole number.")
      .def_prop_rw(
          "ns", [](const TickSpec &tick) { return number(tick.whole_ns, tick.ns, tick.float_ns); },
          [](TickSpec &tick, const nb::handle &value) {
            // The nanoseconds have a flag of their own: factor may be a float while ns is an int,
            // or the other way round.
            set_number(value, tick.whole_ns, tick.ns, tick.float_ns);
          },
          "A tick in nanoseconds, likewise.");

  nb::class_<EngineConfig>(m, "EngineConfig", "What the engine is told once, by the package.")
      .def(nb::init<>())
      .def_prop_rw(
          "parameters",
          [](const EngineConfig &config) {
            // The ids are dropped here because each parameter carries its own. The list follows
            // the container's order, which need not be the order of assignment.
            std::vector<ParameterSpec> all;
            for (const auto &[id, parameter] : config.parameters) {
              all.push_back(parameter);
            }
            return all;
          },
          [](EngineConfig &config, std::vector<ParameterSpec> parameters) {
            // An assignment replaces the whole map; without this, parameters missing from the new
            // list would linger.
            config.parameters.clear();
            for (ParameterSpec &parameter : parameters) {
              // Of two parameters with the same id the later one stays. std::move is only a cast,
              // so parameter.id is still intact when it is read as the key.
              config.parameters[parameter.id] = std::move(parameter);
            }
          },
          "The parameters of the map.")
      .def_prop_rw(
          "sets",
          [](const EngineConfig &config) {
            // Copies into pairs with a mutable first member, as the map's own pairs have a const
            // key.
            return std::vector<std::pair<std::vector<uint32_t>, std::string>>(
                config.set_names.begin(), config.set_names.end());
          },
          [](EngineConfig &config,
             const std::vector<std::pair<std::vector<uint32_t>, std::string>> &sets) {
            // The ids in their order are the key, so [1, 2] and [2, 1] name two different sets.
            config.set_names = {sets.begin(), sets.end()};
          },
          "The named sets as (parameter ids in order, name).")
      .def_rw("event_names", &EngineConfig::event_names)
      .def_rw("events_output", &EngineConfig::events_output)
      .def_rw("tick", &EngineConfig::tick, nb::arg("tick").none())
      .def_rw("native_names", &EngineConfig::native_names)
      .def_rw("window", &EngineConfig::window)
      .def_rw("max_delay_ns", &EngineConfig::max_delay_ns)
      .def_rw("merge_sources", &EngineConfig::merge_sources)
      .def_rw("limits", &EngineConfig::limits);
}
