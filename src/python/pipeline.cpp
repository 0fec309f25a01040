// VornPipeline: the effect pipeline of a codec; VornEffectType.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <utility>
#include <vector>

#include "media/pipeline.hpp"
#include "python/binding.hpp"
#include "python/effects.hpp"
#include "python/error.hpp"
#include "python/int_enum.hpp"
#include "python/pipeline.hpp"
#include "python/registry.hpp"
#include "python/samples.hpp"

namespace vorn::python {
namespace {

using media::EffectId;
using media::EffectType;

constexpr const char* kClassDoc = R"doc(VORN audio processing pipeline.

The pipeline manages a chain of audio effects that every 20 ms block passes in order:
before encoding on an encoder, after decoding on a decoder. It is obtained from
`VornEncoder.pipeline` or `VornDecoder.pipeline` and shares that codec's chain, so
changes apply to the running codec at once, between two blocks. Effects are addressed
by the effect ID returned when they are inserted.

Methods may be called from any thread.

Example:
    ```python
    from vorn_voice import VornEncoder, VornAudioEncoderConfig, VornVadConfig

    encoder = VornEncoder(VornAudioEncoderConfig())
    pipeline = encoder.pipeline
    vad_id = pipeline.insert_vad(0, VornVadConfig())
    print(pipeline.effect_count)  # 1
    ```
)doc";

constexpr const char* kEffectCountDoc = "Get the number of effects in the pipeline.";

constexpr const char* kGetEffectTypeDoc = R"doc(Get the type of an effect.

Args:
    effect_id: ID of the effect

Returns:
    The VornEffectType of the effect

Raises:
    VornError: If no effect has this ID
)doc";

constexpr const char* kRemoveEffectDoc = R"doc(Remove an effect from the pipeline.

Args:
    effect_id: ID of the effect to remove

Raises:
    VornError: If no effect has this ID
)doc";

constexpr const char* kMoveEffectDoc = R"doc(Move an effect to a new position in the pipeline.

The effect is placed before the effect that is at new_index before the move, or at the
end when new_index equals the number of effects. Moving an effect to its own index or to
the index right after it leaves the order unchanged.

Args:
    effect_id: ID of the effect to move
    new_index: Target index in range 0..=effect_count

Raises:
    VornError: If no effect has this ID or new_index is out of range
)doc";

constexpr const char* kGetEffectIdDoc = R"doc(Get the ID of the effect at an index.

Args:
    index: Index in range 0..effect_count

Returns:
    The effect ID

Raises:
    VornError: If index is out of range
)doc";

constexpr const char* kGetEffectIndexDoc = R"doc(Get the index of an effect.

Args:
    effect_id: ID of the effect

Returns:
    The index of the effect in the pipeline

Raises:
    VornError: If no effect has this ID
)doc";

constexpr const char* kDumpDoc = R"doc(Dump the pipeline configuration as a JSON string.

Returns:
    A compact JSON array with one object per effect, in processing order

Raises:
    VornError: If the pipeline is unusable after an effect failed
)doc";

constexpr const char* kInsertVadDoc = R"doc(Insert a voice activity detection effect.

The configuration is copied; later changes to it do not affect the effect.

Args:
    index: Position in range 0..=effect_count
    config: The VornVadConfig to use

Returns:
    The effect ID

Raises:
    VornError: If index is out of range or the speech detector cannot be loaded
)doc";

constexpr const char* kInsertApmDoc = R"doc(Insert an audio processing module effect.

Args:
    index: Position in range 0..=effect_count
    playback_sample_rate: Sample rate of the audio later given to update_apm_playback
    playback_stereo: Whether that audio is interleaved stereo
    config: The VornApmConfig to use

Returns:
    The effect ID

Raises:
    VornError: If index is out of range or the module cannot be created
)doc";

constexpr const char* kInsertViDoc = R"doc(Insert a voice isolation effect.

The first voice isolation effect of the process loads the model, which takes a moment;
further effects share it.

Args:
    index: Position in range 0..=effect_count
    config: The VornViConfig to use

Returns:
    The effect ID

Raises:
    VornError: If index is out of range or the model cannot be loaded
)doc";

constexpr const char* kUpdateApmPlaybackDoc = R"doc(Feed played-out audio to an APM effect for echo cancellation.

Args:
    effect_id: ID of the APM effect
    samples: Samples in the rate and layout given to insert_apm (interleaved when stereo);
        a sequence of floats or a float32/float64 buffer such as a numpy array
    delay_ms: Estimated delay between playback and capture in milliseconds

Raises:
    VornError: If no effect has this ID or it is not an APM effect
)doc";

constexpr const char* kSetVadConfigDoc = R"doc(Replace the configuration of a VAD effect.

The current decision and hangover are kept.

Args:
    effect_id: ID of the VAD effect
    config: The new VornVadConfig

Raises:
    VornError: If no effect has this ID or it is not a VAD effect
)doc";

constexpr const char* kSetApmConfigDoc = R"doc(Replace the configuration of an APM effect.

Args:
    effect_id: ID of the APM effect
    config: The new VornApmConfig

Raises:
    VornError: If no effect has this ID, it is not an APM effect or the module refuses the configuration
)doc";

constexpr const char* kSetViConfigDoc = R"doc(Replace the configuration of a voice isolation effect.

Enabling a disabled effect resets it.

Args:
    effect_id: ID of the voice isolation effect
    config: The new VornViConfig

Raises:
    VornError: If no effect has this ID or it is not a voice isolation effect
)doc";

constexpr const char* kEffectTypeDoc = "Type of an effect in a pipeline.";

// Pipeline calls wait for the list lock, which a codec holds for a whole
// block: they wait without the GIL.
template <class F>
auto without_gil(F&& f) {
  // The guard releases the GIL for the whole body and takes it back when the function returns,
  // after the result has been built. f must therefore not touch Python objects, which is why every
  // caller below copies or converts its Python-side arguments before calling here.
  py::gil_scoped_release nogil;
  return f();
}

}  // namespace

void register_pipeline(py::module_& m) {
  // The handle only wraps a shared_ptr, so a codec and any number of VornPipeline objects share
  // one media::Pipeline. No py::init is bound, so Python code cannot construct one directly.
  py::class_<PipelineHandle> cls(m, "VornPipeline", kClassDoc);
  unqualify(cls);

  // Even the count goes through without_gil, since len() can wait for the list lock while a codec
  // processes a block.
  cls.def_property_readonly(
      "effect_count",
      [](const PipelineHandle& self) { return without_gil([&] { return self.pipeline->len(); }); },
      kEffectCountDoc);

  // The name given to signed_doc must equal the method name, and its signature must start with
  // "($self". expose_method_descriptors compares the docstring against name + "($self" and leaves
  // any method that does not match as a pybind11 instance method.
  cls.def(
      "insert_vad",
      [](const PipelineHandle& self, std::size_t index, const VadConfig& config) {
        // The Python-bound config is converted while the GIL is still held. The lambda then
        // captures only the converted copy c, by reference, and c outlives the call because
        // without_gil returns before this scope ends.
        const auto c = to_effect_config(config);
        // unwrap sees the result only after the GIL is back, so any Python exception it raises for
        // a failed insert is raised with the GIL held.
        return unwrap(without_gil([&] { return self.pipeline->insert_vad(index, c); }));
      },
      py::arg("index"), py::arg("config"), signed_doc("insert_vad", "($self, index, config)", kInsertVadDoc).c_str());

  cls.def(
      "insert_apm",
      [](const PipelineHandle& self, std::size_t index, std::uint32_t playback_sample_rate, bool playback_stereo,
         const ApmConfig& config) {
        const auto c = to_effect_config(config);
        return unwrap(without_gil(
            [&] { return self.pipeline->insert_apm(index, playback_sample_rate, playback_stereo, c); }));
      },
      py::arg("index"), py::arg("playback_sample_rate"), py::arg("playback_stereo"), py::arg("config"),
      signed_doc("insert_apm", "($self, index, playback_sample_rate, playback_stereo, config)", kInsertApmDoc)
          .c_str());

  cls.def(
      "insert_vi",
      [](const PipelineHandle& self, std::size_t index, const media::VoiceIsolationConfig& config) {
        // VoiceIsolationConfig is taken as the media type itself, so a plain copy made under the
        // GIL is all the conversion needed.
        const auto c = config;
        return unwrap(without_gil([&] { return self.pipeline->insert_vi(index, c); }));
      },
      py::arg("index"), py::arg("config"), signed_doc("insert_vi", "($self, index, config)", kInsertViDoc).c_str());

  cls.def(
      "update_apm_playback",
      [](const PipelineHandle& self, EffectId effect_id, py::handle samples, std::uint64_t delay_ms) {
        // read_samples walks the Python object with the GIL held and passes the samples to the
        // sink in runs. The sink appends every run it is given, so two runs of 480 floats leave
        // 960 in buffer, in their original order.
        std::vector<float> buffer;
        auto sink = [&](std::span<const float> run) { buffer.insert(buffer.end(), run.begin(), run.end()); };
        read_samples(samples, "update_apm_playback", sink);
        // Only the C++ vector crosses into the GIL-free call; the Python samples object is not
        // used after read_samples returns.
        unwrap(without_gil([&] { return self.pipeline->update_apm_playback(effect_id, buffer, delay_ms); }));
      },
      py::arg("effect_id"), py::arg("samples"), py::arg("delay_ms"),
      signed_doc("update_apm_playback", "($self, effect_id, samples, delay_ms)", kUpdateApmPlaybackDoc).c_str());

  cls.def(
      "set_vad_config",
      [](const PipelineHandle& self, EffectId effect_id, const VadConfig& config) {
        const auto c = to_effect_config(config);
        // The value of unwrap is discarded here; it is called for its error path, so a wrong ID or
        // an effect of another type ends in an exception instead of passing silently.
        unwrap(without_gil([&] { return self.pipeline->set_vad_config(effect_id, c); }));
      },
      py::arg("effect_id"), py::arg("config"),
      signed_doc("set_vad_config", "($self, effect_id, config)", kSetVadConfigDoc).c_str());

  cls.def(
      "set_apm_config",
      [](const PipelineHandle& self, EffectId effect_id, const ApmConfig& config) {
        const auto c = to_effect_config(config);
        unwrap(without_gil([&] { return self.pipeline->set_apm_config(effect_id, c); }));
      },
      py::arg("effect_id"), py::arg("config"),
      signed_doc("set_apm_config", "($self, effect_id, config)", kSetApmConfigDoc).c_str());

  cls.def(
      "set_vi_config",
      [](const PipelineHandle& self, EffectId effect_id, const media::VoiceIsolationConfig& config) {
        const auto c = config;
        unwrap(without_gil([&] { return self.pipeline->set_vi_config(effect_id, c); }));
      },
      py::arg("effect_id"), py::arg("config"),
      signed_doc("set_vi_config", "($self, effect_id, config)", kSetViConfigDoc).c_str());

  cls.def(
      "get_effect_type",
      [](const PipelineHandle& self, EffectId effect_id) {
        // There is no direct type getter. update_effect looks the effect up by ID and returns what
        // the callback returns. The callback here only reads e.type(), so the effect itself is
        // left unchanged, and an unknown ID comes back as an error for unwrap.
        return unwrap(without_gil(
            [&] { return self.pipeline->update_effect(effect_id, [](media::Effect& e) { return e.type(); }); }));
      },
      py::arg("effect_id"), signed_doc("get_effect_type", "($self, effect_id)", kGetEffectTypeDoc).c_str());

  cls.def(
      "remove_effect",
      [](const PipelineHandle& self, EffectId effect_id) {
        // Removal waits for the list lock that a codec holds for a whole block, so it takes effect
        // between two processed blocks.
        unwrap(without_gil([&] { return self.pipeline->remove(effect_id); }));
      },
      py::arg("effect_id"), signed_doc("remove_effect", "($self, effect_id)", kRemoveEffectDoc).c_str());

  cls.def(
      "move_effect",
      [](const PipelineHandle& self, EffectId effect_id, std::size_t new_index) {
        // With effects [A, B, C], moving A to index 2 places it before C, giving [B, A, C]. Index
        // 3 gives [B, C, A], and index 0 or 1 leaves the order as it was.
        unwrap(without_gil([&] { return self.pipeline->move(effect_id, new_index); }));
      },
      py::arg("effect_id"), py::arg("new_index"),
      signed_doc("move_effect", "($self, effect_id, new_index)", kMoveEffectDoc).c_str());

  // index is a std::size_t, so a negative Python int fails pybind11's argument conversion before
  // the body runs.
  cls.def(
      "get_effect_id",
      [](const PipelineHandle& self, std::size_t index) {
        return unwrap(without_gil([&] { return self.pipeline->get_id(index); }));
      },
      py::arg("index"), signed_doc("get_effect_id", "($self, index)", kGetEffectIdDoc).c_str());

  cls.def(
      "get_effect_index",
      [](const PipelineHandle& self, EffectId effect_id) {
        // This is the inverse of get_effect_id: for the effect at index 2, this returns 2.
        return unwrap(without_gil([&] { return self.pipeline->get_index(effect_id); }));
      },
      py::arg("effect_id"), signed_doc("get_effect_index", "($self, effect_id)", kGetEffectIndexDoc).c_str());

  cls.def(
      "dump",
      [](const PipelineHandle& self) {
        // The pipeline yields a JSON value. It is turned into text with dump() only after the GIL
        // is back, giving the compact string the docstring describes.
        auto json = unwrap(without_gil([&] { return self.pipeline->dump(); }));
        return json.dump();
      },
      signed_doc("dump", "($self)", kDumpDoc).c_str());
}

void register_effect_type(py::module_& m) {
  // Each name listed here becomes a member of VornEffectType bound to the given media::EffectType
  // value.
  auto cls = int_enum<EffectType>(m, "VornEffectType", kEffectTypeDoc,
                                  {{"Vad", EffectType::Vad},
                                   {"Apm", EffectType::Apm},
                                   {"Vi", EffectType::Vi},
                                   {"Custom", EffectType::Custom}});
  unqualify(cls);
}

}  // namespace vorn::python
