// VornDecoder, VornAudioDecoderConfig and VornPosition.
#include <pybind11/pybind11.h>

#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "media/decoder.hpp"
#include "python/binding.hpp"
#include "python/effects.hpp"
#include "python/error.hpp"
#include "python/fault.hpp"
#include "python/json.hpp"
#include "python/pipeline.hpp"
#include "python/registry.hpp"
#include "python/samples.hpp"
#include "wire/position.hpp"

namespace vorn::python {
namespace {

// Only read when a decoder is created: the decoder keeps no reference to the config. Changing a
// config later does not affect a decoder that already exists.
struct DecoderConfig {
  std::uint32_t sample_rate = 48000;
  bool stereo = false;
};

// Shortest decimal form of a float, without exponent.
std::string shortest(float v) {
  // With chars_format::fixed and no precision, to_chars writes the shortest digits that read back
  // as the same float, without an exponent. For example 2.0f gives "2" and -0.25f gives "-0.25".
  // 64 characters hold the longest fixed form a float can have.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

struct PyPosition {
  Position position;

  // The coordinate stores sixteenths: bits -24 gives -1.5 and bits 17 gives 1.0625.
  static float coordinate(Fixed f) { return static_cast<float>(f.bits) / 16.0f; }
  float x() const { return coordinate(position.x); }
  float y() const { return coordinate(position.y); }
  float z() const { return coordinate(position.z); }
  int channel() const { return position.channel.value(); }

  // Gives for example VornPosition(channel=3, x=1.5, y=0, z=-0.25).
  std::string repr() const {
    return fmt::format("VornPosition(channel={}, x={}, y={}, z={})", channel(), shortest(x()), shortest(y()),
                       shortest(z()));
  }
};

// Wraps one media decoder for one remote peer. Every public method and every property starts with
// bound_.check(), which enforces the single-thread rule from the class documentation.
class Decoder {
 public:
  // A failed create is turned into a Python exception by unwrap, so a Decoder object never exists
  // without a working core.
  explicit Decoder(const DecoderConfig& config)
      : core_(unwrap(media::Decoder::create(config.sample_rate, config.stereo, media_dependencies(),
                                            jitter_log_from_environment()))) {}
  ~Decoder() { bound_.on_release(); }

  // py::bytes accepts only bytes objects, so reading the object's storage directly with the
  // PyBytes macros is valid. The GIL stays held, which keeps the object alive for the whole push
  // and avoids a copy.
  bool push(const py::bytes& datagram) {
    bound_.check();
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(datagram.ptr()));
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(datagram.ptr()));
    return unwrap(core_.push(std::span<const std::uint8_t>(data, size)));
  }

  // scratch_ grows to the largest num_samples ever asked for and never shrinks, so repeated pops
  // of one size reuse the same memory. num_samples=960 gives a list of 960 floats, and 0 gives an
  // empty list. PyList_SET_ITEM takes over each new float's reference; if creating a float fails,
  // the partly filled list is destroyed with its slots.
  py::tuple pop(std::size_t num_samples) {
    bound_.check();
    if (scratch_.size() < num_samples) scratch_.resize(num_samples);
    const std::span<float> out(scratch_.data(), num_samples);
    const bool silent = fill(out);
    py::list samples(num_samples);
    for (std::size_t i = 0; i < num_samples; ++i) {
      PyObject* f = PyFloat_FromDouble(out[i]);
      if (f == nullptr) throw py::error_already_set();
      PyList_SET_ITEM(samples.ptr(), static_cast<Py_ssize_t>(i), f);
    }
    return py::make_tuple(std::move(samples), silent);
  }

  // WritableSamples checks the target and exposes its memory. The length of `out` decides how many
  // samples are decoded, and they are written straight into it.
  bool pop_into(py::handle out) {
    bound_.check();
    WritableSamples target(out, "pop_into");
    return fill(target.samples());
  }

  // The uint8 parameter refuses values outside 0 to 255. Channel::make refuses the rest of the
  // out-of-range values and raises InvalidChannel. A valid channel that is not active returns
  // None.
  py::object position(std::uint8_t channel) const {
    bound_.check();
    auto c = Channel::make(channel);
    if (!c.ok()) to_python_error(VornError{VornError::Kind::InvalidChannel, {}});
    if (auto p = core_.position(*c)) return py::cast(PyPosition{*p});
    return py::none();
  }

  // Each entry gets its own PyPosition holding the Position by value, so a later push does not
  // change positions already returned.
  py::list positions() const {
    bound_.check();
    py::list out;
    for (const ChannelPosition& p : core_.positions()) out.append(PyPosition{p.position()});
    return out;
  }

  py::object dump() const {
    bound_.check();
    return to_python(unwrap(core_.dump()));
  }

  // Every property reads the core through this accessor, so properties are checked against the
  // owning thread too.
  const media::Decoder& core() const {
    bound_.check();
    return core_;
  }

 private:
  // The GIL is released only while the core decodes. The result is taken out of the lambda and
  // unwrapped after the GIL is held again, because raising a Python exception needs it.
  bool fill(std::span<float> out) {
    auto popped = [&] {
      py::gil_scoped_release nogil;
      return core_.pop(out);
    }();
    return unwrap(std::move(popped));
  }

  ThreadBound bound_{"VornDecoder"};
  media::Decoder core_;
  std::vector<float> scratch_;  // backs the list-returning pop
};

constexpr const char* kConfigDoc = R"doc(Configuration for creating an VORN audio decoder.

Args:
    sample_rate: Sample rate of the popped samples in Hz (default: 48000)
    stereo: Whether the popped samples are interleaved stereo (default: False)
)doc";

constexpr const char* kPositionDoc = R"doc(Position of a channel in the room, with 1/16 resolution.
)doc";

constexpr const char* kDecoderDoc = R"doc(VORN audio decoder for decoding Opus packets into audio samples.

A decoder belongs to one remote peer. It learns the peer's ID, stream ID and channel positions
from the datagrams pushed into it and handles jitter buffering, Opus decoding, the audio
processing pipeline and resampling to the desired output format.

Push every datagram received from the peer as it arrives and pop samples on the playback
clock: every pop produces exactly the number of samples asked for, concealing lost packets
(and packets the codec cannot decode, counted as packets_corrupt in the dump's jitter buffer
statistics) and filling gaps with silence. A decoder may only be used from the thread that created it.

Args:
    config: The decoder configuration (VornAudioDecoderConfig)

Raises:
    VornError: If the decoder cannot be created

Example:
    ```python
    from vorn_voice import VornDecoder, VornAudioDecoderConfig

    decoders = {}

    # On {"PeerJoined": {"peer_id": peer_id}}
    decoders[peer_id] = VornDecoder(VornAudioDecoderConfig(sample_rate=48000, stereo=False))

    # For each incoming datagram
    decoders[datagram.peer_id].push(datagram.data)

    # Every 20 ms, per peer (48 kHz mono: 960 samples)
    samples, is_silent = decoders[peer_id].pop(960)
    ```
)doc";

constexpr const char* kPushDoc = R"doc(Push an incoming datagram into the decoder.

Args:
    datagram: The datagram bytes as received from the room

Returns:
    True if the sender's channel positions changed with this datagram

Raises:
    VornError: If the datagram cannot be read or is not a media datagram
)doc";

constexpr const char* kPopDoc = R"doc(Pop decoded audio samples from the decoder.

Args:
    num_samples: Number of samples wanted, both channels counted for stereo
        (frames * 2)

Returns:
    A tuple of (samples, is_silent) where:
    - samples: a list of num_samples floats at the configured rate and layout
    - is_silent: True if all of the samples are silence

Raises:
    VornError: If decoding or processing fails
)doc";

constexpr const char* kPopIntoDoc = R"doc(Pop decoded audio samples into a caller's buffer, without a copy.

Fills all of `out` in place, the zero-copy counterpart of `pop`: for example a
float32 numpy array, or `outdata.reshape(-1)` of an audio callback.

Args:
    out: A writable, contiguous, one-dimensional float32 buffer; its length is the
        number of samples wanted, both channels counted for stereo

Returns:
    True if all of the samples are silence

Raises:
    VornError: If decoding or processing fails
)doc";

constexpr const char* kPositionMethodDoc =
    R"doc(Position of a single channel from the most recently pushed datagram, if it is active.

Args:
    channel: Channel index in range 0..=63

Returns:
    The VornPosition of the channel, or None if the channel is not active

Raises:
    VornError: If the channel is out of range
)doc";

constexpr const char* kDumpDoc = R"doc(Dump the decoder state for debugging, including jitter buffer statistics.

Returns:
    A dict with the sample rate, layout, Opus decoder and jitter buffer state and pipeline

Raises:
    VornError: If the pipeline is unusable after an effect failed
)doc";

}  // namespace

// num_samples is a size_t, so pybind11 refuses a negative count before pop runs.
void register_decoder(py::module_& m) {
  py::class_<Decoder> cls(m, "VornDecoder", signed_doc("VornDecoder", "(config)", kDecoderDoc).c_str());
  unqualify(cls);

  cls.def(py::init<const DecoderConfig&>(), py::arg("config"),
          signed_doc("__init__", "(self, config)", "Create a decoder.").c_str());
  cls.def("push", &Decoder::push, py::arg("datagram"), signed_doc("push", "($self, datagram)", kPushDoc).c_str());
  cls.def("pop", &Decoder::pop, py::arg("num_samples"), signed_doc("pop", "($self, num_samples)", kPopDoc).c_str());
  cls.def("pop_into", &Decoder::pop_into, py::arg("out"), signed_doc("pop_into", "($self, out)", kPopIntoDoc).c_str());
  cls.def("position", &Decoder::position, py::arg("channel"),
          signed_doc("position", "($self, channel)", kPositionMethodDoc).c_str());
  cls.def("dump", &Decoder::dump, signed_doc("dump", "($self)", kDumpDoc).c_str());

  cls.def_property_readonly(
      "sample_rate", [](const Decoder& self) { return self.core().sample_rate(); },
      "Sample rate of the popped samples in Hz.");
  cls.def_property_readonly(
      "stereo", [](const Decoder& self) { return self.core().stereo(); },
      "Whether the popped samples are interleaved stereo.");
  cls.def_property_readonly(
      "peer_id", [](const Decoder& self) { return self.core().peer_id(); },
      "Peer ID of the sender from the latest datagram (0 before any).");
  cls.def_property_readonly(
      "ssrc_id", [](const Decoder& self) { return self.core().ssrc_id(); },
      "Stream ID of the sender from the latest audio datagram.");
  cls.def_property_readonly("positions", &Decoder::positions,
                            "Channel positions of the most recently pushed datagram, in its order.");
  // Bit c is set for active channel c: channels 0 and 3 active gives 0b1001, which is 9.
  cls.def_property_readonly(
      "active_channels", [](const Decoder& self) { return self.core().active_channels().bits; },
      "Bit mask of the active channels: bit c for channel c.");
  cls.def_property_readonly(
      "is_silent", [](const Decoder& self) { return self.core().is_silent(); },
      "Whether the sender is in silence: no speech is being played out.");
  cls.def_property_readonly(
      "pipeline", [](const Decoder& self) { return PipelineHandle{self.core().pipeline()}; },
      "The audio processing pipeline run on every block after decoding.");
}

void register_decoder_config(py::module_& m) {
  py::class_<DecoderConfig> cls(m, "VornAudioDecoderConfig",
                                signed_doc("VornAudioDecoderConfig", "(sample_rate=48000, stereo=False)", kConfigDoc)
                                    .c_str());
  unqualify(cls);
  // Nothing is checked here: any uint32 rate and any bool are stored. The values are first used
  // when a decoder is made from this config.
  cls.def(py::init([](std::uint32_t sample_rate, bool stereo) { return DecoderConfig{sample_rate, stereo}; }),
          py::arg("sample_rate") = 48000, py::arg("stereo") = false,
          signed_doc("__init__", "(self, sample_rate=48000, stereo=False)", "Create a decoder configuration.")
              .c_str());
  // The fields stay writable after construction, but a decoder already created keeps the values it
  // was made with.
  cls.def_readwrite("sample_rate", &DecoderConfig::sample_rate, "Sample rate of the popped samples in Hz.");
  cls.def_readwrite("stereo", &DecoderConfig::stereo, "Whether the popped samples are interleaved stereo.");
}

void register_position(py::module_& m) {
  // No constructor is bound, so Python cannot create a VornPosition directly. Instances come only
  // from position and positions.
  py::class_<PyPosition> cls(m, "VornPosition", kPositionDoc);
  unqualify(cls);
  cls.def_property_readonly("x", &PyPosition::x, "X coordinate.");
  cls.def_property_readonly("y", &PyPosition::y, "Y coordinate.");
  cls.def_property_readonly("z", &PyPosition::z, "Z coordinate.");
  cls.def_property_readonly("channel", &PyPosition::channel, "Channel index, 0 to 63.");
  cls.def("__repr__", &PyPosition::repr);
}

}  // namespace vorn::python
