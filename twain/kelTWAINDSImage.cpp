// Image information, layout, palette and the three transfer mechanisms: the routing and state tests of the
// triplet table. The operations behind them need the window's transfer bitmap and are not part of this
// source yet; until they are, each answers TWCC_BUMMER after its table tests.
#include "twain/kelTWAINDSLayer.h"

namespace {
bool InStates(int32_t state, int32_t first, int32_t last) { return state >= first && state <= last; }
}  // namespace

TW_UINT16 TTWAINSource::ImageInfoMsg(TTriplet& T) {
  Log.WriteLine("ImageInfoMsg");
  if (State != 600) return Fail(TWCC_SEQERROR);
  if (T.MSG != MSG_GET) return Fail(TWCC_BADPROTOCOL);
  return Fail(TWCC_BUMMER);
}

TW_UINT16 TTWAINSource::ImageLayoutMsg(TTriplet& T) {
  Log.WriteLine("");
  switch (T.MSG) {
    case MSG_GET:
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT:
    case MSG_RESET:
    case MSG_SET: return Fail(TWCC_BUMMER);
    default: return Fail(TWCC_BADPROTOCOL);
  }
}

TW_UINT16 TTWAINSource::Palette8Msg(TTriplet& T) {
  Log.WriteLine("Palette8Msg");
  if (!InStates(State, 400, 600)) return Fail(TWCC_SEQERROR);
  switch (T.MSG) {
    case MSG_GET: return Fail(TWCC_BUMMER);
    case MSG_GETDEFAULT:
    case MSG_SET:
    case MSG_RESET: return TWRC_SUCCESS;
    default: return Fail(TWCC_BADPROTOCOL);
  }
}

TW_UINT16 TTWAINSource::ImageNativeXferMsg(TTriplet& T) {
  Log.WriteLine("ImageNativeXferMsg");
  if (!InStates(State, 600, 700)) return Fail(TWCC_SEQERROR);
  if (T.MSG != MSG_GET) return Fail(TWCC_BADPROTOCOL);
  return Fail(TWCC_BUMMER);
}

TW_UINT16 TTWAINSource::ImageMemXferMsg(TTriplet& T) {
  Log.WriteLine("ImageMemXferMsg");
  if (T.MSG != MSG_GET) return Fail(TWCC_BADPROTOCOL);
  return Fail(TWCC_BUMMER);
}

TW_UINT16 TTWAINSource::ImageFileXferMsg(TTriplet& T) {
  Log.WriteLine("ImageFileXferMsg");
  if (T.MSG != MSG_GET) return Fail(TWCC_BADPROTOCOL);
  return Fail(TWCC_BUMMER);
}
