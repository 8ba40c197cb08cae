// Python classes of the packet sources: capture files, COBS byte streams, UDP
// sockets, and the pcapng recorder, with the sinks they deliver to.
#include <nanobind/ndarray.h>

#include <cstring>
#include <memory>
#include <system_error>

#include "bindings.h"
#include "byte_input.h"
#include "capture_reader.h"
#include "cobs.h"
#include "pcapng_writer.h"
#include "shared.h"
#include "sinks.h"
#include "udp_receiver.h"

using namespace nb::literals;

namespace {

// kvar_stream._engine.CaptureDamage, raised with (offset, reason).
PyObject *capture_damage = nullptr;

// The bytes of any object with the buffer protocol, held for the view's life.
class BufferView {
 public:
  explicit BufferView(nb::handle object) {
    // PyBUF_SIMPLE asks for one contiguous run of bytes. On failure Python has set the error
    // already, and python_error carries it on; the destructor does not run then, so nothing is
    // released that was never acquired.
    if (PyObject_GetBuffer(object.ptr(), &buffer_, PyBUF_SIMPLE) != 0) {
      throw nb::python_error();
    }
  }
  // Calls into Python, so a view has to end while the GIL is held.
  ~BufferView() { PyBuffer_Release(&buffer_); }
  // A copy would release the same buffer twice.
  BufferView(const BufferView &) = delete;
  BufferView &operator=(const BufferView &) = delete;
  // Valid only while the view lives: once it is released, a bytearray, for one, may be resized and
  // its memory moved.
  const uint8_t *data() const { return static_cast<const uint8_t *>(buffer_.buf); }
  size_t size() const { return size_t(buffer_.len); }

 private:
  Py_buffer buffer_;
};

// Takes over the reference to arguments. PyErr_SetObject adds its own, so ours is dropped; the X
// form accepts the null that a failed Py_BuildValue returns.
void raise(PyObject *type, PyObject *arguments) {
  PyErr_SetObject(type, arguments);
  Py_XDECREF(arguments);
}

// Rethrows the exception to sort it by type. One that matches no clause leaves this function and
// is offered to nanobind's other translators. It uses the Python API, so the GIL must be held
// again by then, which unwinding a gil_scoped_release sees to.
void translate(const std::exception_ptr &caught, void *) {
  try {
    std::rethrow_exception(caught);
  } catch (const CaptureError &error) {
    // The K format reads an unsigned long long from the variable arguments, hence the cast: there
    // is no conversion there.
    raise(capture_damage, Py_BuildValue("(Ks)", static_cast<unsigned long long>(error.offset()),
                                        error.reason().c_str()));
  } catch (const FileError &error) {
    // OSError picks its subclass (FileNotFoundError, IsADirectoryError, ...)
    // from the errno value.
    raise(PyExc_OSError, Py_BuildValue("(iss)", error.error_number(), error.message().c_str(),
                                       error.path().c_str()));
  } catch (const std::system_error &error) {
    // Two arguments instead of three, as a system_error knows no path.
    raise(PyExc_OSError, Py_BuildValue("(is)", error.code().value(), error.what()));
  }
}

// The length alone tells the family: 4 bytes make an IPv4 address, 16 an IPv6 one.
SourceAddress address_from(nb::handle packed, uint16_t port) {
  BufferView bytes(packed);
  SourceAddress address;
  // Has to precede the memcpy below, which copies as many bytes as were given.
  if (bytes.size() != 4 && bytes.size() != 16) {
    throw nb::value_error("an address is 4 (IPv4) or 16 (IPv6) bytes");
  }
  address.family = bytes.size() == 4 ? SourceAddress::Family::ipv4 : SourceAddress::Family::ipv6;
  address.port = port;
  std::memcpy(address.address.data(), bytes.data(), bytes.size());
  return address;
}

using Counter = Shared<PacketCounter>;
using Recorder = Shared<PcapngWriter>;
using Reader = Shared<CaptureReader>;
using Deframer = Shared<CobsDeframer>;
using CobsReader = Shared<CobsFileReader>;
using Receiver = Shared<UdpReceiver>;

// Locks itself per packet: a call claims nothing.
class List final : public PacketList, public Guarded {
 public:
  List() : Guarded("PacketList", Sharing::wait) {}
  // Adds nothing to the objects a claim gathers, so handing packets to a list holds up no other
  // user of it.
  void gather(std::vector<Guarded *> &) override {}
};

// Holds nothing of its own: a call claims the sinks it hands packets to.
class Tee final : public PacketTee, public Guarded {
 public:
  // The base delivers the packets, while the two guards serve gather() alone. Both are references:
  // the tee owns neither sink, and its Python binding keeps them alive.
  Tee(PacketSink &first, PacketSink &second)
      : PacketTee(first, second),
        Guarded("PacketTee", Sharing::wait),
        first_(guard_of(first)),
        second_(guard_of(second)) {}
  // Passes the question on, so a tee inside a tee reaches the sinks behind it. One sink given as
  // both first and second is asked twice.
  void gather(std::vector<Guarded *> &objects) override {
    first_.gather(objects);
    second_.gather(objects);
  }

 private:
  Guarded &first_;
  Guarded &second_;
};

using Times = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

using Packets = nb::typed<nb::sequence, nb::bytes>;

void write_packets(PacketSink &sink, Packets packets, Times capture_ns) {
  // The packets are taken once, into a list of our own: len() of a sequence
  // need not match what it yields, and nobody can change the list while the
  // loop reads it. The sink is claimed only then, as iterating can run code
  // that uses it.
  nb::list taken = nb::steal<nb::list>(PySequence_List(packets.ptr()));
  // PySequence_List returns null with the Python error set, for instance when iterating raised;
  // steal took over the reference without a check.
  if (!taken.is_valid()) {
    throw nb::python_error();
  }
  size_t count = taken.size();
  // Compared before the claim and the first packet, so a mismatch raises with nothing written.
  if (count != capture_ns.shape(0)) {
    throw nb::value_error("packets and capture times differ in number");
  }
  const int64_t *times = capture_ns.data();
  // Held over the loop, so packets of other threads do not get in between those of one call.
  Claim claim(guard_of(sink));
  for (size_t at = 0; at < count; ++at) {
    // The view needs the GIL, which this loop therefore keeps. An element without a buffer raises
    // here, after the packets before it have been handed over: if the second of three is at fault,
    // the first stays written.
    BufferView bytes(taken[at]);
    // A default address stands for no sender, which the recorder replaces by its own source.
    sink.packet(bytes.data(), bytes.size(), times[at], SourceAddress());
  }
}

void bind_sinks(nb::module_ &m) {
  // Has no __init__, so Python code cannot create one itself; it serves as the common type of the
  // sink arguments.
  nb::class_<PacketSink>(
      m, "PacketSink",
      "Where packet sources deliver, one packet at a time; native sinks only (the "
      "sources call them without the GIL).");

  nb::class_<List, PacketSink>(m, "PacketList", "Keeps the packets handed to it, in order.")
      .def(nb::init<>())
      .def("__len__", [](List &list) { return list.size(); })
      .def(
          "take",
          [](List &list) {
            // Moves the entries and their bytes into a local, so packets that arrive during the
            // loop go to the list's next round. All payloads share one buffer: with sizes 3 and 2,
            // the entries point at offsets 0 and 3 of five bytes.
            const PacketList::Packets packets = list.take();
            const char *bytes = reinterpret_cast<const char *>(packets.bytes.data());
            nb::list taken;
            for (const PacketList::Entry &entry : packets.entries) {
              // nb::bytes copies the payload, so the tuple outlives the shared buffer.
              taken.append(nb::make_tuple(nb::bytes(bytes + entry.offset, entry.size),
                                          entry.capture_ns, entry.source.text()));
            }
            return taken;
          },
          nb::sig("def take(self) -> list[tuple[bytes, int, str]]"),
          "The packets kept so far as (payload, capture_ns, sender) and forgets them; the sender "
          "is "
          "'10.0.0.2:5005', '[2001:db8::1]:5005' or '' for none.");

  nb::class_<Counter, PacketSink>(m, "PacketCounter", "Counts packets and their bytes.")
      .def("__init__", [](Counter *self) { new (self) Counter("PacketCounter"); })
      .def_prop_ro("packets",
                   [](Counter &counter) {
                     // Even reading a number claims the counter, because a source may be counting
                     // into it without the GIL.
                     Claim claim(counter);
                     return counter.packets;
                   })
      .def_prop_ro("bytes", [](Counter &counter) {
        Claim claim(counter);
        return counter.bytes;
      });

  // keep_alive ties both sinks (arguments 2 and 3) to the tee (1). Without it,
  // PacketTee(PacketCounter(), other) would soon refer to a counter that Python has already freed.
  nb::class_<Tee, PacketSink>(m, "PacketTee", "Hands each packet to first, then to second.")
      .def(nb::init<PacketSink &, PacketSink &>(), "first"_a, "second"_a, nb::keep_alive<1, 2>(),
           nb::keep_alive<1, 3>());

  nb::class_<Recorder, PacketSink>(
      m, "PcapngWriter",
      "Records packets into a pcapng file as UDP datagrams over Ethernet from their senders to "
      "destination (4 or 16 bytes) at port; packets without a sender come from source at port.")
      .def(
          "__init__",
          [](Recorder *self, const std::string &path, nb::bytes source, nb::bytes destination,
             uint16_t port, bool exclusive) {
            // Both addresses are converted before the constructor runs, so one of the wrong length
            // raises before the writer exists. They share the one port.
            new (self) Recorder("PcapngWriter", path, address_from(source, port),
                                address_from(destination, port), exclusive);
          },
          "path"_a, "source"_a, "destination"_a, "port"_a, "exclusive"_a = false)
      .def(
          "write",
          [](Recorder &writer, Packets packets, Times capture_ns) {
            write_packets(writer, packets, capture_ns);
          },
          "packets"_a, "capture_ns"_a, "Records packets (bytes each) from the default sender.")
      .def(
          "flush",
          [](Recorder &writer) {
            // Claimed first, then the GIL is released: other Python threads run on during the disk
            // sync, but the writer is not theirs until it ends.
            Claim claim(writer);
            nb::gil_scoped_release released;
            writer.flush();
          },
          "Writes what is buffered and syncs it to the disk.")
      .def("close",
           [](Recorder &writer) {
             Claim claim(Claim::closing, writer);
             writer.close();
           })
      .def_prop_ro("packets",
                   [](Recorder &writer) {
                     Claim claim(writer);
                     return writer.packets();
                   })
      .def_prop_ro(
          "too_long",
          [](Recorder &writer) {
            Claim claim(writer);
            return writer.too_long();
          },
          "Packets left out: too long for IPv6's length field.");
}

void bind_capture(nb::module_ &m) {
  nb::class_<CaptureStats>(m, "CaptureStats")
      .def_ro("records", &CaptureStats::records)
      .def_ro("udp_packets", &CaptureStats::udp_packets)
      .def_ro("skipped", &CaptureStats::skipped)
      .def_ro("filtered", &CaptureStats::filtered)
      .def_ro("damaged", &CaptureStats::damaged)
      .def_ro("damaged_bytes", &CaptureStats::damaged_bytes)
      .def_ro("errors", &CaptureStats::errors)
      .def_ro("errors_omitted", &CaptureStats::errors_omitted);

  nb::class_<Reader>(m, "CaptureReader",
                     "UDP payloads of a pcap or pcapng file, pipe or standard input ('-').")
      .def(
          "__init__",
          [](Reader *self, const std::string &path, std::optional<uint16_t> port, bool keep_going,
             size_t chunk_size) {
            // Opened into a local first, so that the GIL can be released for just this step. If
            // opening throws, the GIL is taken back on the way out and no reader has been
            // constructed.
            std::unique_ptr<ByteInput> input;
            {
              // Opening a FIFO waits for its writer.
              nb::gil_scoped_release released;
              input = std::make_unique<ByteInput>(path, chunk_size);
            }
            // A port is 0 to 65535, so -1 can stand for none given and port 0 remains a value of
            // its own.
            new (self)
                Reader("CaptureReader", std::move(input), port ? int(*port) : -1, keep_going);
          },
          "path"_a, "port"_a = nb::none(), "keep_going"_a = false,
          "chunk_size"_a = ByteInput::default_chunk)
      .def(
          "read_into",
          [](Reader &reader, PacketSink &sink, uint64_t budget) {
            // Claims the reader and the sink together, before the GIL goes: from then on only the
            // claim keeps other threads from using either of them.
            Claim claim(reader, sink);
            nb::gil_scoped_release released;
            // The default budget is 8 << 20 = 8388608 bytes. Reading in such portions brings
            // control back to Python between calls, so a caller loops until it gets False. A
            // CaptureError thrown here becomes CaptureDamage in translate().
            return reader.read_into(sink, budget);
          },
          "sink"_a, "budget"_a = uint64_t(8) << 20,
          "Hands the packets of about budget bytes to sink; False at the end. Raises "
          "CaptureDamage(offset, reason) after every packet before the damage.")
      .def("close",
           [](Reader &reader) {
             Claim claim(Claim::closing, reader);
             reader.close();
           })
      .def_prop_ro("stats",
                   [](Reader &reader) {
                     // Returns a copy: a stats object that Python holds does not change as reading
                     // goes on, so it has to be fetched anew.
                     Claim claim(reader);
                     return reader.stats();
                   })
      .def_prop_ro("position",
                   [](Reader &reader) {
                     Claim claim(reader);
                     return reader.position();
                   })
      .def_prop_ro("size", [](Reader &reader) {
        Claim claim(reader);
        return reader.size();
      });
}

void bind_cobs(nb::module_ &m) {
  nb::class_<FramingStats>(m, "FramingStats")
      .def_ro("frames", &FramingStats::frames)
      .def_ro("corrupt", &FramingStats::corrupt)
      .def_ro("empty", &FramingStats::empty)
      .def_ro("bytes", &FramingStats::bytes);

  nb::class_<Deframer>(m, "CobsDeframer",
                       "Cuts a COBS stream, fed in pieces of any size, into packets.")
      .def("__init__", [](Deframer *self) { new (self) Deframer("CobsDeframer"); })
      .def(
          "feed_into",
          [](Deframer &deframer, nb::handle data, PacketSink &sink, int64_t capture_ns) {
            // Taken before the claim, so an argument without a buffer raises without touching the
            // deframer or the sink.
            BufferView bytes(data);
            Claim claim(deframer, sink);
            // A piece that ends inside a frame leaves its beginning with the deframer, so the
            // pieces of one stream belong in order to the same object. Unlike in read_into, the
            // GIL stays held throughout.
            deframer.feed(bytes.data(), bytes.size(), sink, capture_ns);
          },
          "data"_a, "sink"_a, "capture_ns"_a = 0,
          nb::sig("def feed_into(self, data: bytes | bytearray | memoryview, sink: PacketSink, "
                  "capture_ns: int = 0) -> None"),
          "Hands the packets that data completes to sink, stamped with capture_ns.")
      .def_prop_ro("stats",
                   [](Deframer &deframer) {
                     Claim claim(deframer);
                     return deframer.stats();
                   })
      .def_prop_ro("unfinished", [](Deframer &deframer) {
        Claim claim(deframer);
        return deframer.unfinished();
      });

  m.def(
      "encode_frames",
      [](nb::iterable packets) {
        std::vector<uint8_t> stream;
        for (nb::handle packet : packets) {
          BufferView bytes(packet);
          // An index rather than a pointer, as the resize that follows may move the whole stream.
          size_t at = stream.size();
          // Grows to the largest size the encoding can take, so that cobs_encode writes straight
          // into the stream.
          stream.resize(at + cobs_encoded_bound(bytes.size()));
          // Cuts off what the bound allowed too much. The packet 11 00 22 becomes 02 11 02 22 00:
          // five bytes stay, and the next packet starts five further on.
          stream.resize(at + cobs_encode(bytes.data(), bytes.size(), stream.data() + at));
        }
        return nb::bytes(reinterpret_cast<const char *>(stream.data()), stream.size());
      },
      "packets"_a, nb::sig("def encode_frames(packets: collections.abc.Iterable[bytes]) -> bytes"),
      "The packets as a COBS stream: each encoded and ended by a zero byte.");

  nb::class_<CobsReader>(m, "CobsFileReader",
                         "Packets of a COBS stream in a file, FIFO or standard input ('-').")
      .def(
          "__init__",
          [](CobsReader *self, const std::string &path, size_t chunk_size) {
            std::unique_ptr<ByteInput> input;
            {
              // Opening a FIFO blocks until the other end is opened, so other Python threads need
              // the GIL meanwhile.
              nb::gil_scoped_release released;
              input = std::make_unique<ByteInput>(path, chunk_size);
            }
            new (self) CobsReader("CobsFileReader", std::move(input));
          },
          "path"_a, "chunk_size"_a = ByteInput::default_chunk)
      .def(
          "read_into",
          [](CobsReader &reader, PacketSink &sink, uint64_t budget) {
            // Same order as in CaptureReader: both objects claimed, then the GIL released for the
            // reading and the native sink.
            Claim claim(reader, sink);
            nb::gil_scoped_release released;
            return reader.read_into(sink, budget);
          },
          "sink"_a, "budget"_a = uint64_t(8) << 20,
          "Hands the packets of about budget bytes to sink; False at the end.")
      .def("close",
           [](CobsReader &reader) {
             Claim claim(Claim::closing, reader);
             reader.close();
           })
      .def_prop_ro("stats",
                   [](CobsReader &reader) {
                     Claim claim(reader);
                     // The reader has no framing counts of its own; they come from the deframer
                     // inside it, as does unfinished below.
                     return reader.deframer().stats();
                   })
      .def_prop_ro("unfinished",
                   [](CobsReader &reader) {
                     Claim claim(reader);
                     // Tells whether the input stopped within a frame, which the end of read_into,
                     // a plain False, does not show.
                     return reader.deframer().unfinished();
                   })
      .def_prop_ro("position",
                   [](CobsReader &reader) {
                     Claim claim(reader);
                     return reader.position();
                   })
      .def_prop_ro("size", [](CobsReader &reader) {
        Claim claim(reader);
        return reader.size();
      });
}

void bind_udp(nb::module_ &m) {
  nb::class_<ReceiverStats>(m, "ReceiverStats")
      .def_ro("datagrams", &ReceiverStats::datagrams)
      .def_ro("bytes", &ReceiverStats::bytes)
      .def_ro("calls", &ReceiverStats::calls);

  nb::class_<Receiver>(
      m, "UdpReceiver",
      "Receives datagrams from a bound, non-blocking UDP socket that stays the caller's.")
      .def(
          "__init__", [](Receiver *self, int fd) { new (self) Receiver("UdpReceiver", fd); },
          "fd"_a)
      .def(
          "receive_into",
          [](Receiver &receiver, PacketSink &sink, double seconds, uint64_t max_packets) {
            // The claim on the sink lasts as long as the call, so with a long wait in seconds
            // another thread's use of that sink is held off just as long.
            Claim claim(receiver, sink);
            // The wait for datagrams happens without the GIL; with it, every other Python thread
            // would stand still for up to seconds.
            nb::gil_scoped_release released;
            return receiver.receive(sink, seconds, max_packets);
          },
          "sink"_a, "seconds"_a, "max_packets"_a,
          "Hands datagrams to sink until seconds have passed (0: only those waiting) or "
          "max_packets came; returns how many.")
      .def(
          "close",
          [](Receiver &receiver) {
            // The caller keeps ownership of the descriptor: this ends the receiver's use of it and
            // leaves closing the socket to Python.
            Claim claim(Claim::closing, receiver);
            receiver.close();
          },
          "Lets the socket go, once a running receive_into has returned: the caller may then "
          "close it.")
      .def_prop_ro("stats", [](Receiver &receiver) {
        Claim claim(receiver);
        return receiver.stats();
      });
}

}  // namespace

void init_io(nb::module_ &m) {
  // Derived from ValueError, so an except clause for that catches it too. The new reference stays
  // in the global for the life of the process, since translate() raises through it.
  capture_damage =
      PyErr_NewException("kvar_stream._engine.CaptureDamage", PyExc_ValueError, nullptr);
  if (capture_damage == nullptr) {
    throw nb::python_error();
  }
  // A borrowed handle makes the module take a reference of its own; deleting the attribute in
  // Python does not free the type that translate() uses.
  m.attr("CaptureDamage") = nb::handle(capture_damage);
  // Registered after the type exists, as translate() passes capture_damage to Python without a
  // check for null.
  nb::register_exception_translator(translate);
  // The base first: the engine's classes derive from it.
  bind_sinks(m);
  bind_capture(m);
  bind_cobs(m);
  bind_udp(m);
}
