#include "arrow_export.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// What an exported struct owns, behind its private_data: the strings its
// pointers name, its children, and for an array the memory of its buffers.
template <typename Struct>
struct Holder {
  std::vector<Struct> child_structs;
  std::vector<Struct *> children;
  Struct dictionary_struct{};
};

struct SchemaHolder : Holder<ArrowSchema> {
  std::string format, name, metadata;
};

struct ArrayHolder : Holder<ArrowArray> {
  std::vector<const void *> buffers;
  std::vector<std::shared_ptr<const void>> owners;
  std::shared_ptr<const ArrayData> dictionary;  // keeps the dictionary's memory
};

// One release for both kinds: the children's and the dictionary's first,
// unless the consumer moved them out (then their release is null), then
// what this struct owns.
template <typename HolderType, typename Struct>
void release(Struct *exported) {
  auto *holder = static_cast<HolderType *>(exported->private_data);
  for (Struct *child : holder->children) {
    if (child->release != nullptr) {
      child->release(child);
    }
  }
  if (exported->dictionary != nullptr && exported->dictionary->release != nullptr) {
    exported->dictionary->release(exported->dictionary);
  }
  delete holder;
  exported->release = nullptr;
}

// Key-value metadata as the interface encodes it: a count, then each key
// and value as a length and bytes, all lengths int32 in native order.
std::string encode_metadata(const Metadata &metadata) {
  std::string encoded;
  auto put = [&encoded](int32_t value) {
    encoded.append(reinterpret_cast<const char *>(&value), sizeof value);
  };
  put(static_cast<int32_t>(metadata.size()));
  for (const auto &[key, value] : metadata) {
    put(static_cast<int32_t>(key.size()));
    encoded += key;
    put(static_cast<int32_t>(value.size()));
    encoded += value;
  }
  return encoded;
}

void fill_schema(ArrowSchema *out, std::string format, std::string name, const Metadata *metadata,
                 int64_t flags, size_t children) {
  auto *holder = new SchemaHolder();
  holder->format = std::move(format);
  holder->name = std::move(name);
  if (metadata != nullptr && !metadata->empty()) {
    holder->metadata = encode_metadata(*metadata);
  }
  holder->child_structs.resize(children);
  for (ArrowSchema &child : holder->child_structs) {
    holder->children.push_back(&child);
  }
  *out = {holder->format.c_str(),
          holder->name.c_str(),
          holder->metadata.empty() ? nullptr : holder->metadata.data(),
          flags,
          static_cast<int64_t>(children),
          children ? holder->children.data() : nullptr,
          nullptr,
          &release<SchemaHolder, ArrowSchema>,
          holder};
}

void export_field(const Field &field, ArrowSchema *out) {
  fill_schema(out, field.format, field.name, &field.metadata,
              field.nullable ? ARROW_FLAG_NULLABLE : 0, 0);
  if (!field.dictionary_format.empty()) {
    auto *holder = static_cast<SchemaHolder *>(out->private_data);
    fill_schema(&holder->dictionary_struct, field.dictionary_format, "", nullptr,
                ARROW_FLAG_NULLABLE, 0);
    out->dictionary = &holder->dictionary_struct;
  }
}

void export_array(const ArrayData &data, ArrowArray *out, size_t children = 0) {
  auto *holder = new ArrayHolder();
  for (const BufferView &buffer : data.buffers) {
    holder->buffers.push_back(buffer.data);
    holder->owners.push_back(buffer.owner);
  }
  holder->child_structs.resize(children);
  for (ArrowArray &child : holder->child_structs) {
    holder->children.push_back(&child);
  }
  *out = {data.length,
          data.null_count,
          0,
          static_cast<int64_t>(holder->buffers.size()),
          static_cast<int64_t>(children),
          holder->buffers.empty() ? nullptr : holder->buffers.data(),
          children ? holder->children.data() : nullptr,
          nullptr,
          &release<ArrayHolder, ArrowArray>,
          holder};
  if (data.dictionary != nullptr) {
    holder->dictionary = data.dictionary;
    export_array(*data.dictionary, &holder->dictionary_struct);
    out->dictionary = &holder->dictionary_struct;
  }
}

void export_batch(const RecordBatch &batch, ArrowArray *out) {
  // A struct array without a validity buffer: one null pointer.
  const ArrayData parent{"+s", batch.rows, 0, {BufferView{}}, nullptr};
  export_array(parent, out, batch.columns.size());
  auto *holder = static_cast<ArrayHolder *>(out->private_data);
  try {
    for (size_t i = 0; i < batch.columns.size(); ++i) {
      export_array(batch.columns[i], holder->children[i]);
    }
  } catch (...) {
    // The children not reached are zeroed: their release is null.
    out->release(out);
    throw;
  }
}

struct StreamState {
  std::shared_ptr<const Table> table;
  size_t next = 0;
  std::string error;
};

// The stream's callbacks report failures as errno codes; only memory can
// run out here.
template <typename Step>
int guarded(ArrowArrayStream *stream, Step step) {
  auto *state = static_cast<StreamState *>(stream->private_data);
  try {
    step(*state);
    return 0;
  } catch (const std::bad_alloc &) {
    state->error = "out of memory while exporting a table";
    return ENOMEM;
  }
}

int stream_schema(ArrowArrayStream *stream, ArrowSchema *out) {
  return guarded(stream, [out](StreamState &state) { export_schema(*state.table, out); });
}

int stream_next(ArrowArrayStream *stream, ArrowArray *out) {
  return guarded(stream, [out](StreamState &state) {
    if (state.next == state.table->batches.size()) {
      out->release = nullptr;  // the end of the stream
      return;
    }
    export_batch(state.table->batches[state.next], out);
    ++state.next;
  });
}

const char *stream_error(ArrowArrayStream *stream) {
  auto *state = static_cast<StreamState *>(stream->private_data);
  return state->error.empty() ? nullptr : state->error.c_str();
}

void stream_release(ArrowArrayStream *stream) {
  delete static_cast<StreamState *>(stream->private_data);
  stream->release = nullptr;
}

}  // namespace

void export_schema(const Table &table, ArrowSchema *out) {
  ArrowSchema exported;
  fill_schema(&exported, "+s", "", nullptr, 0, table.fields->size());
  auto *holder = static_cast<SchemaHolder *>(exported.private_data);
  try {
    for (size_t i = 0; i < table.fields->size(); ++i) {
      export_field((*table.fields)[i], holder->children[i]);
    }
  } catch (...) {
    // The children not reached are zeroed: their release is null.
    exported.release(&exported);
    throw;
  }
  *out = exported;
}

void export_stream(std::shared_ptr<const Table> table, ArrowArrayStream *out) {
  *out = {&stream_schema, &stream_next, &stream_error, &stream_release,
          new StreamState{std::move(table), 0, {}}};
}
