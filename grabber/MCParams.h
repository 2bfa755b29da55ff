// Numbers of the frame-grabber driver that this system uses: objects, parameters, values, signals and
// statuses. The driver knows them by number only; the names here are ours.
#pragma once

#include <cstdint>

// ---- objects ------------------------------------------------------------------------------------------
constexpr uint32_t MC_CONFIGURATION = 0x20000000;  // the configuration object (always there)
constexpr uint32_t MC_SURFACE_CLASS = 0x4FFFFFFF;  // McCreate of a surface
// A channel's class id is 0x80NNFFFF: NN (bits 16 to 23) names the connector and is the channel index.
constexpr uint32_t MC_CHANNEL_CLASS_MASK = 0xFF00FFFF;
constexpr uint32_t MC_CHANNEL_CLASS_BITS = 0x8000FFFF;
constexpr uint32_t MC_CHANNEL_VALUE = 0x8009FFFF;        // the one connector of a Value board
constexpr uint32_t MC_CHANNEL_EXPERT_MONO = 0x800AFFFF;  // an Expert board's mono connector
constexpr uint32_t MC_CHANNEL_EXPERT_DUO_A = 0x800BFFFF;
constexpr uint32_t MC_CHANNEL_EXPERT_DUO_B = 0x800CFFFF;
constexpr int ChannelIndexOf(uint32_t channelId) { return static_cast<int>((channelId >> 16) & 0xFF); }
constexpr bool IsChannelClass(uint32_t id) { return (id & MC_CHANNEL_CLASS_MASK) == MC_CHANNEL_CLASS_BITS; }

// ---- configuration object (a board selected) ----------------------------------------------------------
constexpr uint32_t MCP_CFG_BOARD_SELECT = 0x0;          // selects board n (0 … count - 1)
constexpr uint32_t MCP_CFG_INIT = 0xC4000;              // set to 1 when the driver opens
constexpr uint32_t MCP_CFG_BOARD_COUNT = 0xF8000;
constexpr uint32_t MCP_CFG_BOARD_TYPE = 0x18000;
constexpr uint32_t MCP_CFG_BOARD_NAME = 0x10000;        // text, at most 15 characters
constexpr uint32_t MCP_CFG_MODULE_TYPE = 0x1C000;
constexpr uint32_t MCP_CFG_SERIAL_PORT_MA = 0x118000;   // serial port of connectors 0x8009, 0x800A, 0x800B
constexpr uint32_t MCP_CFG_SERIAL_PORT_B = 0x11C000;    // serial port of connector 0x800C
// Board types, the values of MCP_CFG_BOARD_TYPE; what each means to this system: BoardTypeTraits (kelMultiCam.h).
constexpr int32_t MC_BOARD_TYPE_MULTI = 1;
constexpr int32_t MC_BOARD_TYPE_MULTI_PLUS = 2;
constexpr int32_t MC_BOARD_TYPE_MULTI_EXPRESS = 3;
constexpr int32_t MC_BOARD_TYPE_GAMMA = 4;
constexpr int32_t MC_BOARD_TYPE_ALPHA = 5;
constexpr int32_t MC_BOARD_TYPE_PRESTISSIMO = 6;
constexpr int32_t MC_BOARD_TYPE_VALUE = 7;
constexpr int32_t MC_BOARD_TYPE_EXPERT = 8;
constexpr uint32_t kBoardNameBytes = 16;
constexpr uint32_t kPortNameBytes = 64;

// ---- channel ------------------------------------------------------------------------------------------
constexpr uint32_t MCP_CH_BOARD = 0x0;
constexpr uint32_t MCP_CH_CAMERA_FILE = 0x2C000;
constexpr uint32_t MCP_CH_SURFACE_0 = 0x30000;          // + n: surface n (0 … 49)
constexpr uint32_t MCP_CH_SETUP_A = 0x34000;            // set to 1 at opening
constexpr uint32_t MCP_CH_SETUP_B = 0x38000;            // set to 2 at opening
constexpr uint32_t MCP_CH_STATE = 0x3C000;
constexpr uint32_t MCP_CH_FRAMES = 0x5C000;             // -1 continuous, n frames
constexpr uint32_t MCP_CH_SIGNAL_ENABLE_0 = 0x60000;    // + signal number
constexpr uint32_t MCP_CH_SETUP_C = 0x81C000;           // set to 1 and read back at opening
constexpr uint32_t MCP_CH_SETUP_D = 0xA50000;           // set to 1 at opening
constexpr uint32_t MCP_CH_LINE_ORDER = 0x834000;        // 2: the surface's first row is the bottom row
constexpr uint32_t MCP_CH_WIDTH = 0x82C000;
constexpr uint32_t MCP_CH_HEIGHT = 0x830000;
constexpr uint32_t MCP_CH_PIXEL_DEPTH = 0x1040000;      // 1 = 8 bits per pixel
constexpr uint32_t MCP_CH_COLOR_KIND = 0xFC0000;        // 2 = colour
constexpr uint32_t MCP_CH_COLOR_SUBKIND = 0xFC8000;     // 4 = Bayer mosaic
constexpr uint32_t MCP_CH_BAYER_PATTERN = 0x13E4000;    // 1 … 4
constexpr uint32_t MCP_CH_ANALOG_SETUP = 0xD18000;      // set to 1 on board types 4 and 5
constexpr uint32_t MCP_CH_TRIG_LINE = 0xA68000;
constexpr uint32_t MCP_CH_TRIG_CTRL = 0x804000;
constexpr uint32_t MCP_CH_TRIG_EDGE = 0xA60000;
constexpr uint32_t MCP_CH_TRIG_FILTER = 0xA64000;
constexpr uint32_t MCP_CH_TRIG_MODE = 0x800000;
constexpr uint32_t MCP_CH_NEXT_TRIG_MODE = 0xA5C000;
constexpr uint32_t MCP_CH_EXPOSURE = 0xCF8000;
constexpr uint32_t MCP_CH_EXPOSURE_MIN = 0x1024000;
constexpr uint32_t MCP_CH_EXPOSURE_MAX = 0x1028000;
constexpr uint32_t MCP_CH_EXPOSE_PRINCIPLE = 0xFCC000;
constexpr uint32_t MCP_CH_GAIN = 0xB0000;
constexpr uint32_t MCP_CH_OFFSET = 0xD28000;
constexpr uint32_t MCP_CH_LINE_CAPABILITY = 0xFBC000;   // the dialogs compare it with 1

// ---- surface ------------------------------------------------------------------------------------------
constexpr uint32_t MCP_SURF_SIZE = 0x6C000;             // bytes of pixel memory
constexpr uint32_t MCP_SURF_ADDRESS = 0x70000;          // pixel memory (McSetParamPtr)
constexpr uint32_t MCP_SURF_PITCH = 0x74000;            // bytes per row
constexpr uint32_t MCP_SURF_SETUP = 0x78000;            // set to 1 at creation
constexpr uint32_t MCP_SURF_STATE = 0x7C000;
constexpr uint32_t MCP_SURF_COUNT = 0x120000;           // number of the frame the surface holds

// ---- values -------------------------------------------------------------------------------------------
constexpr int32_t MC_STATE_IDLE = 1;
constexpr int32_t MC_STATE_ACTIVE = 2;
constexpr int32_t MC_STATE_ARMED = 3;
constexpr int32_t MC_FRAMES_CONTINUOUS = -1;
constexpr int32_t MC_SIGNAL_ON = 5;
constexpr int32_t MC_SIGNAL_OFF = 4;
constexpr int32_t MC_SURFACE_FREE = 1;
constexpr int32_t MC_SURFACE_HELD = 5;
constexpr int32_t MC_PIXEL_DEPTH_8 = 1;
constexpr int32_t MC_LINE_ORDER_BOTTOM_UP = 2;
constexpr int32_t MC_COLOR_KIND_COLOR = 2;
constexpr int32_t MC_COLOR_SUBKIND_BAYER = 4;

// ---- signals ------------------------------------------------------------------------------------------
constexpr int32_t MC_SIG_SURFACE_PROCESSING = 1;
constexpr int32_t MC_SIG_SURFACE_FILLED = 2;
constexpr int32_t MC_SIG_OVERRUN = 3;
constexpr int32_t MC_SIG_TRIGGER_VIOLATION = 4;
constexpr int32_t MC_SIG_END_ACQUISITION = 6;
constexpr int32_t MC_SIG_ACQUISITION_FAILURE = 7;
constexpr int32_t MC_SIG_CLUSTER_UNAVAILABLE = 8;

// ---- statuses -----------------------------------------------------------------------------------------
constexpr int32_t MC_OK = 0;
constexpr int32_t MC_MAX_ERRORS_MPF = 2;
constexpr int32_t MC_MAX_ERRORS_STD = 21;
constexpr int32_t MC_NO_BOARD_FOUND = -1;
constexpr int32_t MC_BAD_PARAMETER = -2;
constexpr int32_t MC_IO_ERROR = -3;
constexpr int32_t MC_INTERNAL_ERROR = -4;
constexpr int32_t MC_NO_MORE_RESOURCES = -5;
constexpr int32_t MC_IN_USE = -6;
constexpr int32_t MC_NOT_SUPPORTED = -7;
constexpr int32_t MC_DATABASE_ERROR = -8;
constexpr int32_t MC_OUT_OF_BOUND = -9;
constexpr int32_t MC_INSTANCE_NOT_FOUND = -10;
constexpr int32_t MC_INVALID_HANDLE = -11;
constexpr int32_t MC_TIMEOUT = -12;
constexpr int32_t MC_INVALID_VALUE = -13;
constexpr int32_t MC_RANGE_ERROR = -14;
constexpr int32_t MC_BAD_HW_CONFIG = -15;
constexpr int32_t MC_NO_EVENT = -16;
constexpr int32_t MC_LICENSE_NOT_GRANTED = -17;
constexpr int32_t MC_FATAL_ERROR = -18;
constexpr int32_t MC_HW_EVENT_CONFLICT = -19;
constexpr int32_t MC_FILE_NOT_FOUND = -20;
constexpr int32_t MC_MPF_ERROR_BASE = -100;
constexpr int32_t MC_BAD_GRABBER_CONFIG = -101;
