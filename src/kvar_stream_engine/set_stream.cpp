#include "set_stream.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/table.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

#include "arrow_util.h"

namespace {

std::shared_ptr<PrimitiveTypeDescriptor> registry(const std::string &key) {
  return PrimitiveTypeDescriptor::get_by_name(key);
}

std::shared_ptr<arrow::Field> plain(const std::string &name,
                                    std::shared_ptr<arrow::DataType> type) {
  return arrow::field(name, std::move(type));
}

std::shared_ptr<arrow::Field> with_metadata(const std::string &name,
                                            std::shared_ptr<arrow::DataType> type,
                                            const Metadata *metadata) {
  if (metadata == nullptr || metadata->empty()) {
    return plain(name, std::move(type));
  }
  std::vector<std::string> keys, values;
  for (const auto &[key, value] : *metadata) {
    keys.push_back(key);
    values.push_back(value);
  }
  return arrow::field(name, std::move(type), true,
                      arrow::key_value_metadata(std::move(keys), std::move(values)));
}

// value * scale + add for every value, as float64.
template <typename T>
void scale_values(const uint8_t *raw, int64_t count, double scale, double add, double *out) {
  for (int64_t i = 0; i < count; ++i) {
    T value;
    std::memcpy(&value, raw + i * static_cast<int64_t>(sizeof(T)), sizeof value);
    out[i] = static_cast<double>(value) * scale + add;
  }
}

std::shared_ptr<arrow::Array> physical(const std::shared_ptr<arrow::Array> &array,
                                       const std::string &type, double scale, double add) {
  const int64_t count = array->length();
  auto values = allocate(count * static_cast<int64_t>(sizeof(double)));
  auto *out = reinterpret_cast<double *>(values->mutable_data());
  const uint8_t *raw =
      count ? array->data()->buffers[1]->data() + array->offset() * (array->type()->byte_width())
            : nullptr;
  if (type == "i8")
    scale_values<int8_t>(raw, count, scale, add, out);
  else if (type == "u8")
    scale_values<uint8_t>(raw, count, scale, add, out);
  else if (type == "i16")
    scale_values<int16_t>(raw, count, scale, add, out);
  else if (type == "u16")
    scale_values<uint16_t>(raw, count, scale, add, out);
  else if (type == "i32")
    scale_values<int32_t>(raw, count, scale, add, out);
  else if (type == "u32")
    scale_values<uint32_t>(raw, count, scale, add, out);
  else if (type == "i64")
    scale_values<int64_t>(raw, count, scale, add, out);
  else if (type == "u64")
    scale_values<uint64_t>(raw, count, scale, add, out);
  else if (type == "f32")
    scale_values<float>(raw, count, scale, add, out);
  else if (type == "f64")
    scale_values<double>(raw, count, scale, add, out);
  else
    return array;
  return arrow::MakeArray(
      arrow::ArrayData::Make(arrow::float64(), count, {nullptr, std::move(values)}, 0));
}

// Ticks as nanoseconds, or nothing where that does not fit 64 bits.
struct TickScale {
  bool whole;
  int64_t factor;
  double float_factor;

  bool apply(int64_t ticks, int64_t &out) const {
    if (whole) {
      return !__builtin_mul_overflow(ticks, factor, &out);
    }
    const double value = std::nearbyint(static_cast<double>(ticks) * float_factor);
    if (!(value >= -9.2e18 && value <= 9.2e18)) {
      return false;
    }
    out = static_cast<int64_t>(value);
    return true;
  }
};

}  // namespace

SetStream::SetStream(const EngineConfig &config, std::shared_ptr<const SetLayout> layout)
    : config(config),
      shape(std::move(layout)),
      received_size(6 + shape->payload_size),
      timestamp_column("__timestamp", registry("u32"), false),
      sequence_column("__sequence_number", registry("u16"), false),
      device_time_column("__device_time", arrow::int64()),
      unwrapped_sequence_column("__sequence", arrow::int64()),
      capture_column("__capture_time", arrow::timestamp(arrow::TimeUnit::NANO, "UTC")),
      epoch_column("__epoch", arrow::uint32()),
      timeline(config.window,
               config.tick ? (config.tick->whole_ns ? static_cast<double>(config.tick->ns)
                                                    : config.tick->float_ns)
                           : 0.0,
               config.max_delay_ns) {
  value_columns.reserve(shape->columns.size());
  rows.reserve(shape->columns.size() + 6);
  rows.add_column(&timestamp_column, 0);
  rows.add_column(&sequence_column, 4);
  for (const ValueColumn &value : shape->columns) {
    if (value.type.empty()) {
      value_columns.push_back(std::make_unique<Column>(
          value.name, arrow::fixed_size_binary(static_cast<int32_t>(value.width))));
    } else {
      value_columns.push_back(std::make_unique<Column>(value.name, registry(value.type), false));
    }
    rows.add_column(value_columns.back().get(), 6 + value.offset);
    if (value.limits != nullptr) {
      limit_counts.add(value_columns.size() - 1, value.offset, *value.limits);
    }
  }
  rows.add_column(&device_time_column, received_size + offsetof(Computed, device_time));
  rows.add_column(&unwrapped_sequence_column, received_size + offsetof(Computed, sequence));
  rows.add_column(&capture_column, received_size + offsetof(Computed, capture_ns));
  rows.add_column(&epoch_column, received_size + offsetof(Computed, epoch));
  rows.set_row_size(received_size + computed_size);
}

std::shared_ptr<arrow::Table> SetStream::flush(const std::shared_ptr<arrow::Array> &source) {
  rows.spread();
  const int64_t count = static_cast<int64_t>(timestamp_column.rows());
  if (count == 0 && handed_out) {
    return nullptr;
  }
  // Every array is built before any column lets go of its rows: a failure
  // loses nothing.
  const std::vector<Column *> &columns = rows.columns();
  std::vector<Column::Flushed> built;
  built.reserve(columns.size());
  for (Column *column : columns) {
    built.push_back(column->build());
  }
  const size_t values = value_columns.size();
  const auto &device_time = built[2 + values].array;
  const auto &sequence = built[3 + values].array;
  const auto capture = nulls_where_zero(built[4 + values].array);
  const auto &epoch = built[5 + values].array;

  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  fields.reserve(values + 10);
  arrays.reserve(values + 10);
  auto add = [&](std::shared_ptr<arrow::Field> field, std::shared_ptr<arrow::Array> array) {
    fields.push_back(std::move(field));
    arrays.push_back(std::move(array));
  };
  add(plain("__source", source->type()), source->Slice(0, count));
  add(plain("__timestamp", arrow::uint32()), built[0].array);
  add(plain("__sequence_number", arrow::uint16()), built[1].array);
  const Metadata tick_unit{{"unit", config.tick ? "tick (" + config.tick->text + ")" : "tick"}};
  add(with_metadata("__device_time", arrow::int64(), &tick_unit), device_time);
  add(plain("__sequence", arrow::int64()), sequence);
  add(plain("__epoch", arrow::uint32()), epoch);
  if (config.tick) {
    const TickSpec &tick = *config.tick;
    const auto type = arrow::duration(time_unit(tick.unit));
    if (tick.whole_factor && tick.factor == 1) {
      // Ticks are the unit: the same values, read as durations.
      auto data = device_time->data()->Copy();
      data->type = type;
      add(plain("__time", type), arrow::MakeArray(data));
    } else {
      const TickScale scale{tick.whole_factor, tick.factor, tick.float_factor};
      add(plain("__time", type),
          map_int64(device_time, type,
                    [&scale](int64_t ticks, int64_t &out) { return scale.apply(ticks, out); }));
    }
  }
  add(plain("__capture_time", capture->type()), capture);
  if (config.tick) {
    add(plain("__wall_time", capture->type()), wall_time(device_time, epoch, capture));
  }
  for (size_t i = 0; i < values; ++i) {
    const ValueColumn &value = shape->columns[i];
    std::shared_ptr<arrow::Array> array = built[2 + i].array;
    if (value.physical) {
      array = physical(array, value.type, value.scale, value.add);
    }
    auto field = with_metadata(value.name, array->type(), value.metadata);
    add(std::move(field), std::move(array));
  }
  auto table = arrow::Table::Make(arrow::schema(std::move(fields)), std::move(arrays), count);
  for (size_t i = 0; i < columns.size(); ++i) {
    columns[i]->restart(built[i]);
  }
  handed_out = true;
  return table;
}

std::shared_ptr<arrow::Array> SetStream::wall_time(const std::shared_ptr<arrow::Array> &device_time,
                                                   const std::shared_ptr<arrow::Array> &epoch,
                                                   const std::shared_ptr<arrow::Array> &capture) {
  const TickSpec &tick = *config.tick;
  const TickScale to_ns{tick.whole_ns, tick.ns, tick.float_ns};
  const int64_t count = device_time->length();
  const int64_t *ticks = int64_values(*device_time);
  const int64_t *captured = int64_values(*capture);
  const auto *epochs =
      reinterpret_cast<const uint32_t *>(epoch->data()->buffers[1]->data()) + epoch->offset();
  auto values = allocate(count * static_cast<int64_t>(sizeof(int64_t)));
  auto *out = reinterpret_cast<int64_t *>(values->mutable_data());
  NullBitmap valid(count);
  for (int64_t start = 0; start < count;) {
    int64_t stop = start;
    while (stop < count && epochs[stop] == epochs[start]) {
      ++stop;
    }
    if (anchor_epoch != epochs[start]) {
      anchor_epoch = epochs[start];
      anchor_ns.reset();
    }
    if (!anchor_ns) {
      for (int64_t row = start; row < stop; ++row) {
        int64_t device_ns, offset;
        if (captured[row] != 0 && to_ns.apply(ticks[row], device_ns) &&
            !__builtin_sub_overflow(captured[row], device_ns, &offset) &&
            (!anchor_ns || offset < *anchor_ns)) {
          anchor_ns = offset;
        }
      }
    }
    for (int64_t row = start; row < stop; ++row) {
      int64_t device_ns;
      if (!anchor_ns || !to_ns.apply(ticks[row], device_ns) ||
          __builtin_add_overflow(device_ns, *anchor_ns, &out[row])) {
        out[row] = 0;
        valid.clear(row);
      }
    }
    start = stop;
  }
  return valid.array(capture->type(), count, std::move(values));
}

SetReport SetStream::report() const {
  const LossReport losses = timeline.report();
  std::vector<std::pair<std::string, uint64_t>> out_of_range;
  for (const auto &[column, count] : limit_counts.counts()) {
    out_of_range.emplace_back(shape->columns[column].name, count);
  }
  // Every row is one received data packet, duplicates included.
  return {shape->key,
          shape->identifier,
          shape,
          losses.received,
          first_device_time,
          last_device_time,
          device_ticks + (span_high - span_low),
          first_capture_ns,
          last_capture_ns,
          losses,
          std::move(out_of_range)};
}
