// VornEncoder and VornAudioEncoderConfig.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>

#include "media/encoder.hpp"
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

// The Python-side encoder settings. Plain fields are copied into media::EncoderConfig by core()
// when an encoder is built, so changing this object later does not affect an existing encoder.
struct EncoderConfig {
  // Default bitrates: the constructor picks one of these from stereo when bitrate_bps is None, and
  // music_stereo sets the stereo one explicitly.
  static constexpr std::uint32_t kMonoBitrate = 32000;
  static constexpr std::uint32_t kStereoBitrate = 128000;

  std::uint32_t sample_rate = 48000;
  bool stereo = false;
  bool application_voip = true;
  std::uint32_t bitrate_bps = kMonoBitrate;
  std::uint32_t packet_loss_perc = 15;
  // Zero means no forced updates; core() then leaves the media config's interval as its own
  // default sets it.
  std::uint64_t position_update_interval_ms = 0;

  media::EncoderConfig core() const {
    media::EncoderConfig c;
    c.sample_rate = sample_rate;
    c.stereo = stereo;
    c.application_voip = application_voip;
    c.bitrate = bitrate_bps;
    c.packet_loss_perc = packet_loss_perc;
    if (position_update_interval_ms != 0) {
      // Longer than any process lives; keeps the clock arithmetic in range.
      constexpr std::uint64_t kMaxMs = 1'000'000'000'000;
      c.position_update_interval = std::chrono::milliseconds(std::min(position_update_interval_ms, kMaxMs));
    }
    return c;
  }
};

// Wraps media::Encoder for Python. Every public method first calls bound_.check(), so each entry
// point is confined to the thread the class docstring allows.
class Encoder {
 public:
  // Datagrams are written here before they are copied into bytes.
  static constexpr std::size_t kOutputBytes = 2048;
  // Guarantees that any datagram core_.pop writes fits into out_.
  static_assert(kOutputBytes >= media::Encoder::kMaxDatagramBytes);

  // media_dependencies() runs under the GIL, which is held here because Python calls the
  // constructor; the first encoder or decoder triggers the package lookup.
  Encoder(const EncoderConfig& config, std::uint32_t peer_id)
      : core_(unwrap(media::Encoder::create(peer_id, config.core(), media_dependencies()))) {}
  ~Encoder() { bound_.on_release(); }

  void push(py::handle samples) {
    bound_.check();
    // read_samples hands the converted samples to this sink as spans, and each span goes straight
    // into the core's queue.
    auto sink = [this](std::span<const float> s) { core_.push(s); };
    read_samples(samples, "push", sink);
  }

  py::object pop() {
    bound_.check();
    // Checked before the GIL is released, so an empty queue costs no GIL round trip.
    if (core_.queued_blocks() == 0) return py::none();  // nothing to encode, nothing to send
    auto popped = [&] {
      // Processing and encoding run without the GIL, so other Python threads keep running. out_ is
      // a member and is written only here.
      py::gil_scoped_release nogil;
      return core_.pop(out_);
    }();
    auto length = unwrap(std::move(popped));
    // An empty length means this pop produced no datagram, and Python sees None just as for an
    // empty queue.
    if (!length) return py::none();
    const bool silent = core_.is_silent();
    // Compared only against the previously returned datagram. last_silent_ starts true, matching a
    // fresh encoder's is_silent, so a first silent datagram reports changed=False and a first
    // audible one changed=True.
    const bool changed = silent != last_silent_;
    last_silent_ = silent;
    // The bytes object copies the datagram, so out_ can be reused by the next pop.
    return py::make_tuple(py::bytes(reinterpret_cast<const char*>(out_.data()), *length), changed, silent);
  }

  void set_position(float x, float y, float z, std::uint8_t channel) {
    bound_.check();
    auto c = Channel::make(channel);
    // A bad channel is reported as InvalidChannel before the coordinates are looked at.
    if (!c.ok()) to_python_error(VornError{VornError::Kind::InvalidChannel, {}});
    // NaN and infinite coordinates are rejected here, before Position::make converts them.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
      internal_fault("position coordinates must be finite");
    unwrap(core_.set_position(Position::make(*c, x, y, z)));
  }

  void clear_position(std::uint8_t channel) {
    bound_.check();
    auto c = Channel::make(channel);
    if (!c.ok()) to_python_error(VornError{VornError::Kind::InvalidChannel, {}});
    core_.clear_position(*c);
  }

  py::object dump() const {
    bound_.check();
    return to_python(unwrap(core_.dump()));
  }

  // Used by the read-only properties below, which therefore also go through the thread check.
  const media::Encoder& core() const {
    bound_.check();
    return core_;
  }

 private:
  ThreadBound bound_{"VornEncoder"};
  media::Encoder core_;
  std::array<std::uint8_t, kOutputBytes> out_{};
  bool last_silent_ = true;  // silence state at the last returned datagram
};

constexpr const char* kConfigDoc = R"doc(Configuration for creating an VORN audio encoder.

Args:
    sample_rate: Sample rate of the pushed samples in Hz (default: 48000)
    stereo: Whether the pushed samples are interleaved stereo (default: False)
    application_voip: Optimize for speech; False optimizes for general audio (default: True)
    bitrate_bps: Opus bitrate in bits per second (default: 128000 for stereo, else 32000)
    packet_loss_perc: Expected packet loss in percent (default: 15)
    position_update_interval_ms: Period of forced position updates in milliseconds;
        0 sends position changes with the next datagram (default: 0)
)doc";

constexpr const char* kVoiceMonoDoc = R"doc(Create configuration optimized for mono voice.

Args:
    sample_rate: Sample rate of the pushed samples in Hz

Returns:
    A mono speech configuration at 32000 bits per second
)doc";

constexpr const char* kMusicStereoDoc = R"doc(Create configuration optimized for stereo music/audio.

Args:
    sample_rate: Sample rate of the pushed samples in Hz

Returns:
    A stereo general-audio configuration at 128000 bits per second
)doc";

constexpr const char* kEncoderDoc = R"doc(VORN audio encoder for encoding audio samples into Opus packets.

The encoder cuts the pushed samples into 20 ms blocks, runs them through its audio
processing pipeline, suppresses silence, encodes them with Opus and writes each packet
into a datagram ready to be sent with `VornRoom.send_datagram`.

Which channels a peer transmits on is decided by the positions set on the encoder; a fresh
encoder sends on channel 0 at the origin.

An encoder may only be used from the thread that created it. Up to 5 seconds of audio
wait for `pop`; beyond that the oldest audio is dropped.

Args:
    config: The encoder configuration (VornAudioEncoderConfig)
    peer_id: Sender peer ID written into every datagram; 0 lets the room fill in
        the own peer ID (default: 0)

Raises:
    VornError: If the encoder cannot be created

Example:
    ```python
    from vorn_voice import VornEncoder, VornAudioEncoderConfig

    config = VornAudioEncoderConfig(sample_rate=48000, stereo=False)
    encoder = VornEncoder(config)

    encoder.push(samples)
    while (packet := encoder.pop()) is not None:
        data, silence_changed, is_silent = packet
        room.send_datagram(data)
    ```
)doc";

constexpr const char* kPushDoc = R"doc(Push raw audio samples into the encoder.

Args:
    samples: Samples at the configured rate, interleaved L, R for stereo, nominally in
        [-1, 1]: a list or any one-dimensional buffer such as a numpy array. float32
        buffers are read in place and float64 buffers converted without a copy.
)doc";

constexpr const char* kPopDoc = R"doc(Pop an encoded datagram from the encoder.

Call repeatedly until it returns None; each call sends at most one datagram.

Returns:
    A tuple of (datagram_bytes, silence_changed, is_silent) or None if nothing is pending.
    silence_changed tells whether is_silent differs from its value at the previously
    returned datagram.

Raises:
    VornError: If processing or encoding fails
)doc";

constexpr const char* kSetPositionDoc = R"doc(Set the 3D position for a channel.

Setting a position also makes the encoder transmit on that channel. Up to twelve channels
can be active at once. Coordinates are stored as fixed point with 1/16 resolution.

Args:
    x: X coordinate
    y: Y coordinate
    z: Z coordinate
    channel: Channel index in range 0..=63 (default: 0)

Raises:
    VornError: If the channel is out of range or twelve other channels are active
)doc";

constexpr const char* kClearPositionDoc = R"doc(Stop transmitting on a channel and drop its position.

Args:
    channel: Channel index in range 0..=63

Raises:
    VornError: If the channel is out of range
)doc";

constexpr const char* kDumpDoc = R"doc(Dump the encoder state for debugging.

Returns:
    A dict with the sample rate, layout, queue, Opus encoder state and pipeline

Raises:
    VornError: If the pipeline is unusable after an effect failed
)doc";

}  // namespace

void register_encoder(py::module_& m) {
  py::class_<Encoder> cls(m, "VornEncoder",
                          signed_doc("VornEncoder", "(config, peer_id=0)", kEncoderDoc).c_str());
  unqualify(cls);

  // The configuration is read once through core() while the encoder is constructed.
  cls.def(py::init<const EncoderConfig&, std::uint32_t>(), py::arg("config"), py::arg("peer_id") = 0,
          signed_doc("__init__", "(self, config, peer_id=0)", "Create an encoder.").c_str());
  cls.def("push", &Encoder::push, py::arg("samples"), signed_doc("push", "($self, samples)", kPushDoc).c_str());
  cls.def("pop", &Encoder::pop, signed_doc("pop", "($self)", kPopDoc).c_str());
  cls.def("set_position", &Encoder::set_position, py::arg("x"), py::arg("y"), py::arg("z"), py::arg("channel") = 0,
          signed_doc("set_position", "($self, x, y, z, channel=0)", kSetPositionDoc).c_str());
  cls.def("clear_position", &Encoder::clear_position, py::arg("channel"),
          signed_doc("clear_position", "($self, channel)", kClearPositionDoc).c_str());
  cls.def("dump", &Encoder::dump, signed_doc("dump", "($self)", kDumpDoc).c_str());

  cls.def_property_readonly(
      "sample_rate", [](const Encoder& self) { return self.core().sample_rate(); },
      "Sample rate of the pushed samples in Hz.");
  cls.def_property_readonly(
      "stereo", [](const Encoder& self) { return self.core().stereo(); },
      "Whether the pushed samples are interleaved stereo.");
  cls.def_property_readonly(
      "is_silent", [](const Encoder& self) { return self.core().is_silent(); },
      "Whether the encoder is in silence (True for a fresh encoder).");
  // Each access builds a new PipelineHandle over the encoder's pipeline.
  cls.def_property_readonly(
      "pipeline", [](const Encoder& self) { return PipelineHandle{self.core().pipeline()}; },
      "The audio processing pipeline run on every block before encoding.");
}

void register_encoder_config(py::module_& m) {
  py::class_<EncoderConfig> cls(
      m, "VornAudioEncoderConfig",
      signed_doc("VornAudioEncoderConfig",
                 "(sample_rate=48000, stereo=False, application_voip=True, bitrate_bps=None, "
                 "packet_loss_perc=15, position_update_interval_ms=0)",
                 kConfigDoc)
          .c_str());
  unqualify(cls);

  cls.def(py::init([](std::uint32_t sample_rate, bool stereo, bool application_voip,
                      std::optional<std::uint32_t> bitrate_bps, std::uint32_t packet_loss_perc,
                      std::uint64_t position_update_interval_ms) {
            EncoderConfig c;
            c.sample_rate = sample_rate;
            c.stereo = stereo;
            c.application_voip = application_voip;
            // The default bitrate follows stereo only at construction:
            // VornAudioEncoderConfig(stereo=True) gets 128000, and setting stereo to False
            // afterwards keeps 128000.
            c.bitrate_bps = bitrate_bps.value_or(stereo ? EncoderConfig::kStereoBitrate : EncoderConfig::kMonoBitrate);
            c.packet_loss_perc = packet_loss_perc;
            c.position_update_interval_ms = position_update_interval_ms;
            return c;
          }),
          py::arg("sample_rate") = 48000, py::arg("stereo") = false, py::arg("application_voip") = true,
          py::arg("bitrate_bps") = py::none(), py::arg("packet_loss_perc") = 15,
          py::arg("position_update_interval_ms") = 0,
          signed_doc("__init__",
                     "(self, sample_rate=48000, stereo=False, application_voip=True, bitrate_bps=None, "
                     "packet_loss_perc=15, position_update_interval_ms=0)",
                     "Create an encoder configuration.")
              .c_str());

  // Everything except the sample rate keeps the struct defaults: mono, speech, 32000 bps and 15%
  // expected loss.
  cls.def_static(
      "voice_mono",
      [](std::uint32_t sample_rate) {
        EncoderConfig c;
        c.sample_rate = sample_rate;
        return c;
      },
      py::arg("sample_rate"), signed_doc("voice_mono", "(sample_rate)", kVoiceMonoDoc).c_str());
  // Sets the bitrate itself, because the struct default is the mono one.
  cls.def_static(
      "music_stereo",
      [](std::uint32_t sample_rate) {
        EncoderConfig c;
        c.sample_rate = sample_rate;
        c.stereo = true;
        c.application_voip = false;
        c.bitrate_bps = EncoderConfig::kStereoBitrate;
        return c;
      },
      py::arg("sample_rate"), signed_doc("music_stereo", "(sample_rate)", kMusicStereoDoc).c_str());

  // The fields are written as given: no range or consistency checks are made here, and any
  // rejection happens when VornEncoder is created.
  cls.def_readwrite("sample_rate", &EncoderConfig::sample_rate, "Sample rate of the pushed samples in Hz.");
  cls.def_readwrite("stereo", &EncoderConfig::stereo, "Whether the pushed samples are interleaved stereo.");
  cls.def_readwrite("application_voip", &EncoderConfig::application_voip,
                    "Optimize for speech; False optimizes for general audio.");
  cls.def_readwrite("bitrate_bps", &EncoderConfig::bitrate_bps, "Opus bitrate in bits per second.");
  cls.def_readwrite("packet_loss_perc", &EncoderConfig::packet_loss_perc, "Expected packet loss in percent.");
  cls.def_readwrite("position_update_interval_ms", &EncoderConfig::position_update_interval_ms,
                    "Period of forced position updates in milliseconds; 0 for none.");
}

}  // namespace vorn::python
