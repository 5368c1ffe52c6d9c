/*
 * Converts a received Disconnect's text payload into a PeerEnd, and a PeerEnd into the reason
 * reported here. peer_gone_reason recognises exactly the six texts peer_end_reason can return.
 */
#include "service/remote_desk/session/end_reasons.h"

namespace service::remote_desk {

PeerEnd read_disconnect_payload(const sjson::Json& payload) {
  if (!payload.is_string()) return PeerEnd::Disconnect;
  const auto& said = payload.get_ref<const std::string&>();
  // An oversized text is never compared; it reads as a plain Disconnect, the same as a payload
  // that is not a string.
  if (said.size() > kDisconnectPayloadLimit) return PeerEnd::Disconnect;
  if (said == kReasonProgramQuit) return PeerEnd::ProgramQuit;
  if (said == kReasonFrontendReload) return PeerEnd::FrontendReload;
  if (said == kReasonInputStalled) return PeerEnd::InputStalled;
  if (said == kReasonPairingExpired) return PeerEnd::PairingExpired;
  return PeerEnd::Disconnect;  // "local_disconnect", nothing, or words of its own
}

const char* peer_end_reason(PeerEnd why) {
  switch (why) {
    case PeerEnd::Disconnect:
      return kReasonPeerDisconnect;
    case PeerEnd::ProgramQuit:
      return kReasonPeerProgramQuit;
    case PeerEnd::FrontendReload:
      return kReasonPeerFrontendReload;
    case PeerEnd::InputStalled:
      return kReasonPeerInputStalled;
    case PeerEnd::PairingExpired:
      return kReasonPeerPairingExpired;
    case PeerEnd::Silence:
      return kReasonNetworkTimeout;
  }
  // Reached only for a value outside the enumerators, such as a cast integer, since every case
  // above returns.
  return kReasonPeerDisconnect;
}

bool peer_gone_reason(std::string_view reason) {
  // The comparison is by content (string_view against each text), so any string with these
  // characters matches, not only these pointers.
  for (const char* r : {kReasonPeerDisconnect, kReasonPeerProgramQuit, kReasonPeerFrontendReload,
                        kReasonPeerInputStalled, kReasonPeerPairingExpired, kReasonNetworkTimeout}) {
    if (reason == r) return true;
  }
  return false;
}

}  // namespace service::remote_desk
