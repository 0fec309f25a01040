// Registration entry points of the class groups, called once by the module's
// execution slot in the module's attribute order.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::python {

namespace py = pybind11;

void register_connection_pool(py::module_& m);   // VornConnectionPool
void register_room(py::module_& m);              // VornRoom
void register_connection_stats(py::module_& m);  // VornConnectionStats
void register_datagram(py::module_& m);          // VornDatagram
void register_datagram_stream(py::module_& m);   // VornDatagramStream
void register_rpc_stream(py::module_& m);        // VornRpcStream
void register_socket(py::module_& m);            // VornSocket
void register_socket_info(py::module_& m);       // VornSocketInfo
void register_socket_message(py::module_& m);    // VornSocketMessage
void register_socket_stream(py::module_& m);     // VornSocketStream
void register_socket_type(py::module_& m);       // VornSocketType
void register_encoder(py::module_& m);          // VornEncoder
void register_decoder(py::module_& m);          // VornDecoder
void register_encoder_config(py::module_& m);   // VornAudioEncoderConfig
void register_decoder_config(py::module_& m);   // VornAudioDecoderConfig
void register_position(py::module_& m);         // VornPosition
void register_pipeline(py::module_& m);         // VornPipeline
void register_vad_config(py::module_& m);               // VornVadConfig
void register_vad_sensitivity(py::module_& m);          // VornVadSensitivity
void register_apm_config(py::module_& m);               // VornApmConfig
void register_noise_suppression_level(py::module_& m);  // VornNoiseSuppressionLevel
void register_gain_controller_version(py::module_& m);  // VornGainControllerVersion
void register_vi_config(py::module_& m);                // VornViConfig
void register_effect_type(py::module_& m);      // VornEffectType
void register_token_generator(py::module_& m);  // VornTokenGenerator
void register_cipher(py::module_& m);              // VornCipher
void register_crypto_peer_status(py::module_& m);  // VornCryptoPeerStatus

// Replaces the instance methods of the module's classes by method descriptors,
// so inspect shows their text signatures the way it does for built-in types.
void expose_method_descriptors(py::module_& m);

// Points the stream classes' async-iterator slots straight at their channels;
// after expose_method_descriptors.
void install_room_stream_slots(py::module_& m);  // VornDatagramStream, VornRpcStream
void install_socket_stream_slot(py::module_& m);  // VornSocketStream

void install_log_bridge();

}  // namespace vorn::python
