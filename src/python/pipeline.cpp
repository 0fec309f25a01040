// VornPipeline: list management of a codec's effect pipeline; VornEffectType.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "media/pipeline.hpp"
#include "python/binding.hpp"
#include "python/error.hpp"
#include "python/int_enum.hpp"
#include "python/pipeline.hpp"
#include "python/registry.hpp"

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

constexpr const char* kEffectTypeDoc = "Type of an effect in a pipeline.";

// Pipeline calls wait for the list lock, which a codec holds for a whole
// block: they wait without the GIL.
template <class F>
auto without_gil(F&& f) {
  py::gil_scoped_release nogil;
  return f();
}

}  // namespace

void register_pipeline(py::module_& m) {
  py::class_<PipelineHandle> cls(m, "VornPipeline", kClassDoc);
  unqualify(cls);

  cls.def_property_readonly(
      "effect_count",
      [](const PipelineHandle& self) { return without_gil([&] { return self.pipeline->len(); }); },
      kEffectCountDoc);

  cls.def(
      "get_effect_type",
      [](const PipelineHandle& self, EffectId effect_id) {
        return unwrap(without_gil(
            [&] { return self.pipeline->update_effect(effect_id, [](media::Effect& e) { return e.type(); }); }));
      },
      py::arg("effect_id"), signed_doc("get_effect_type", "($self, effect_id)", kGetEffectTypeDoc).c_str());

  cls.def(
      "remove_effect",
      [](const PipelineHandle& self, EffectId effect_id) {
        unwrap(without_gil([&] { return self.pipeline->remove(effect_id); }));
      },
      py::arg("effect_id"), signed_doc("remove_effect", "($self, effect_id)", kRemoveEffectDoc).c_str());

  cls.def(
      "move_effect",
      [](const PipelineHandle& self, EffectId effect_id, std::size_t new_index) {
        unwrap(without_gil([&] { return self.pipeline->move(effect_id, new_index); }));
      },
      py::arg("effect_id"), py::arg("new_index"),
      signed_doc("move_effect", "($self, effect_id, new_index)", kMoveEffectDoc).c_str());

  cls.def(
      "get_effect_id",
      [](const PipelineHandle& self, std::size_t index) {
        return unwrap(without_gil([&] { return self.pipeline->get_id(index); }));
      },
      py::arg("index"), signed_doc("get_effect_id", "($self, index)", kGetEffectIdDoc).c_str());

  cls.def(
      "get_effect_index",
      [](const PipelineHandle& self, EffectId effect_id) {
        return unwrap(without_gil([&] { return self.pipeline->get_index(effect_id); }));
      },
      py::arg("effect_id"), signed_doc("get_effect_index", "($self, effect_id)", kGetEffectIndexDoc).c_str());

  cls.def(
      "dump",
      [](const PipelineHandle& self) {
        auto json = unwrap(without_gil([&] { return self.pipeline->dump(); }));
        return json.dump();
      },
      signed_doc("dump", "($self)", kDumpDoc).c_str());
}

void register_effect_type(py::module_& m) {
  auto cls = int_enum<EffectType>(m, "VornEffectType", kEffectTypeDoc,
                                  {{"Vad", EffectType::Vad},
                                   {"Apm", EffectType::Apm},
                                   {"Vi", EffectType::Vi},
                                   {"Custom", EffectType::Custom}});
  unqualify(cls);
}

}  // namespace vorn::python
