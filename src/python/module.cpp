// Module entry: the exception type, the classes in their fixed order, __version__.
#include <pybind11/pybind11.h>

#include "python/error.hpp"
#include "python/registry.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModuleDoc = R"doc(VORN Python module.

Provides Python bindings for VORN voice chat SDK, including:
- Room connections and networking
- Audio encoding/decoding with Opus codec
- Audio processing pipeline (VAD, APM, VI, custom effects)
- Token generation for authentication

Example:
    ```python
    import asyncio
    from vorn_voice import (
        VornConnectionPool,
        VornEncoder,
        VornDecoder,
        VornAudioEncoderConfig,
        VornAudioDecoderConfig,
        VornTokenGenerator,
    )

    async def main():
        # Generate a token (server-side only!)
        generator = VornTokenGenerator.generate()
        token = generator.sign('{"rid": "test", "uid": "user1", "aud": "gateway"}')

        async with VornConnectionPool() as pool:
            room = pool.join_room("gateway.example.com", token)
            own_peer_id, room_id, customer = await room.joined()

            encoder = VornEncoder(VornAudioEncoderConfig())
            decoders = {}

            async for rpc in room.rpcs():
                match rpc:
                    case {"PeerJoined": {"peer_id": peer_id}}:
                        decoders[peer_id] = VornDecoder(VornAudioDecoderConfig())
                    case {"PeerLeft": {"peer_id": peer_id}}:
                        decoders.pop(peer_id, None)

    asyncio.run(main())
    ```
)doc";

}  // namespace

PYBIND11_MODULE(vorn_voice, m) {
  using namespace vorn::python;
  py::options options;
  // With pybind11's generated signatures turned off, a docstring begins with exactly the text the
  // binding gives it. expose_method_descriptors converts a method only when that text starts with
  // its name followed by "($self", so this option must stay set for the conversion to find
  // anything.
  options.disable_function_signatures();

  m.doc() = kModuleDoc;

  // Attribute order is part of the module's interface; new classes take their
  // place in this list and __version__ stays last.
  m.add_object("VornError", vorn_error_type());
  // VornError is added before any class, so it sits first in the attribute order. As a
  // BaseException subclass, it is later passed over by expose_method_descriptors.
  register_connection_pool(m);
  register_room(m);
  register_connection_stats(m);
  register_datagram(m);
  register_datagram_stream(m);
  register_rpc_stream(m);
  register_socket(m);
  register_socket_info(m);
  register_socket_message(m);
  register_socket_stream(m);
  register_socket_type(m);
  register_encoder(m);
  register_decoder(m);
  register_encoder_config(m);
  register_decoder_config(m);
  register_position(m);
  register_pipeline(m);
  register_vad_config(m);
  register_vad_sensitivity(m);
  register_apm_config(m);
  register_noise_suppression_level(m);
  register_gain_controller_version(m);
  register_vi_config(m);
  register_effect_type(m);
  register_token_generator(m);
  register_cipher(m);
  register_crypto_peer_status(m);
  m.attr("__version__") = "2.0.0";

  // This must run after every class is registered. It walks the module's __dict__ once and
  // converts only the classes present at that moment, so a class registered after this call keeps
  // its pybind11 instance methods.
  expose_method_descriptors(m);
  // The stream slots are installed after the descriptor conversion, as registry.hpp requires for
  // these two calls.
  install_room_stream_slots(m);
  install_socket_stream_slot(m);

  install_log_bridge();
}
