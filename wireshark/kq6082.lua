-- Wireshark dissector for the KQ6082 RF instrument (USB 277c:0017).
--
-- Every transaction is an 8-byte command on bulk endpoint 0x04 (byte 0 the
-- register, then its operand most significant byte first) and an 8-byte
-- reply on bulk endpoint 0x83. The dissector names the register as
-- include/kq6082.h does, decodes the operand, pairs each reply with the
-- command it answers and decodes the reply value.
--
-- Use:  tshark -X lua_script:wireshark/kq6082.lua -r capture.pcapng -V
-- or copy the file into ~/.local/lib/wireshark/plugins/.
--
-- It finds the instrument's traffic three ways: by product id (277c:0017)
-- when the capture holds the device descriptor, through "Decode As" on a USB
-- device, and otherwise by its endpoints (a bulk packet of 1 to 8 bytes on
-- 0x04 or 0x83), which is what a usbmon capture started after the instrument
-- was plugged in needs. With other devices on the bus that use those
-- endpoints, filter on the instrument's address (usb.device_address).

local kq6082 = Proto("kq6082", "KQ6082 RF instrument")

local COMMAND_ENDPOINT = 0x04
local REPLY_ENDPOINT = 0x83
local PACKET_SIZE = 8
local VENDOR_ID = 0x277c
local PRODUCT_ID = 0x0017
local FILLER = 0xa5        -- unused reply bytes
local UNSUPPORTED = 0xee   -- every byte of the reply to an unknown command

-- Register number -> name (as in kq6082.h), operand width in bytes, kind of
-- operand, and for read registers the width of the reply value.
local registers = {
  [0x01] = { name = "REG_INIT_DEVICE", width = 1, operand = "mode" },
  [0x02] = { name = "REG_HOST_OPEN", width = 1, operand = "host_open" },
  [0x03] = { name = "register 0x03", width = 1, operand = "raw" },
  [0x10] = { name = "REG_FREQUENCY", width = 5, operand = "frequency" },
  [0x11] = { name = "REG_RF_GAIN", width = 4, operand = "gain" },
  [0x12] = { name = "REG_RF_AMPLIFIER", width = 1, operand = "enable" },
  [0x13] = { name = "REG_RF_ATTENUATION", width = 2, operand = "attenuation" },
  [0x14] = { name = "REG_RF_PATH", width = 1, operand = "path" },
  [0x15] = { name = "REG_RF_FILTER", width = 1, operand = "filter" },
  [0x16] = { name = "REG_LO_FILTER", width = 1, operand = "filter" },
  [0x17] = { name = "REG_LO_OUT", width = 1, operand = "enable" },
  [0x1a] = { name = "REG_DC_OFFSET_DAC", width = 3, operand = "dac" },
  [0x1b] = { name = "REG_LINEARITY_DAC", width = 3, operand = "dac" },
  [0x1d] = { name = "REG_STORE_STATE", width = 1, operand = "raw" },
  [0x1f] = { name = "REG_USER_EEPROM_WRITE", width = 3, operand = "eeprom_write" },
  [0x31] = { name = "register 0x31", width = 3, operand = "raw" },
  [0x20] = { name = "REG_DEVICE_STATUS", width = 1, operand = "argument", reply = 1, value = "status" },
  [0x21] = { name = "REG_TEMPERATURE", width = 1, operand = "argument", reply = 2, value = "temperature" },
  [0x23] = { name = "REG_USER_EEPROM_READ", width = 2, operand = "eeprom_address", reply = 1, value = "eeprom" },
  [0x24] = { name = "REG_CAL_EEPROM_READ", width = 2, operand = "eeprom_address", reply = 1, value = "eeprom" },
  [0x26] = { name = "REG_RF_PARAMS", width = 1, operand = "rf_param", reply = 5, value = "rf_param" },
}

local register_names = {}
for number, register in pairs(registers) do register_names[number] = register.name end

local f = {
  register = ProtoField.uint8("kq6082.register", "Register", base.HEX, register_names),
  operand = ProtoField.uint64("kq6082.operand", "Operand", base.HEX),
  frequency = ProtoField.uint64("kq6082.frequency", "Frequency (Hz)", base.DEC),
  gain_code = ProtoField.uint16("kq6082.gain_code", "Gain code (sign-magnitude, 1/100 dB)", base.HEX),
  gain = ProtoField.double("kq6082.gain", "RF gain (dB)"),
  attenuation_first = ProtoField.uint8("kq6082.attenuation.first", "Attenuation, first byte", base.DEC),
  attenuation_second = ProtoField.uint8("kq6082.attenuation.second", "Attenuation, second byte", base.DEC),
  enable = ProtoField.bool("kq6082.enable", "Enable", 8, nil, 0x01),
  mode = ProtoField.uint8("kq6082.mode", "Mode", base.DEC, nil, 0x01),
  path = ProtoField.uint8("kq6082.path", "RF path", base.DEC, nil, 0x01),
  host_open = ProtoField.uint8("kq6082.host_open", "Host", base.DEC, { [0] = "closing", [1] = "opening" }),
  filter = ProtoField.uint8("kq6082.filter", "Filter", base.DEC),
  dac_selector = ProtoField.uint8("kq6082.dac.selector", "DAC selector", base.DEC),
  dac_code = ProtoField.uint16("kq6082.dac.code", "DAC code", base.DEC),
  eeprom_address = ProtoField.uint16("kq6082.eeprom.address", "EEPROM address", base.HEX),
  eeprom_data = ProtoField.uint8("kq6082.eeprom.data", "EEPROM byte", base.HEX),
  argument = ProtoField.uint8("kq6082.argument", "Argument", base.DEC),
  rf_param_index = ProtoField.uint8("kq6082.rf_param.index", "RF parameter", base.DEC),
  response_in = ProtoField.framenum("kq6082.response_in", "Reply in", base.NONE, frametype.RESPONSE),
  request_in = ProtoField.framenum("kq6082.request_in", "Reply to the command in", base.NONE, frametype.REQUEST),
  reply_to = ProtoField.uint8("kq6082.reply_to", "Reply to register", base.HEX, register_names),
  echo = ProtoField.uint8("kq6082.echo", "Register echoed", base.HEX, register_names),
  status = ProtoField.uint8("kq6082.status", "Status byte", base.HEX),
  status_bit3 = ProtoField.uint8("kq6082.status.bit3", "Status bit 3", base.DEC, nil, 0x08),
  status_bit2 = ProtoField.uint8("kq6082.status.bit2", "Status bit 2", base.DEC, nil, 0x04),
  status_bit1 = ProtoField.uint8("kq6082.status.bit1", "Status bit 1", base.DEC, nil, 0x02),
  status_bit0 = ProtoField.uint8("kq6082.status.bit0", "Status bit 0", base.DEC, nil, 0x01),
  temperature_raw = ProtoField.uint16("kq6082.temperature.raw", "Temperature, raw", base.HEX),
  temperature = ProtoField.double("kq6082.temperature", "Temperature (degrees C)"),
  rf_param = ProtoField.uint64("kq6082.rf_param.value", "RF parameter value", base.HEX),
  unsupported = ProtoField.bytes("kq6082.unsupported", "Unsupported command"),
  filler = ProtoField.bytes("kq6082.filler", "Filler"),
}
local field_list = {}
for _, field in pairs(f) do field_list[#field_list + 1] = field end
kq6082.fields = field_list

local expert_unpaired = ProtoExpert.new("kq6082.unpaired", "Reply without a command before it",
  expert.group.SEQUENCE, expert.severity.WARN)
local expert_no_echo = ProtoExpert.new("kq6082.no_echo", "Reply does not echo the command's register",
  expert.group.SEQUENCE, expert.severity.WARN)
local expert_short = ProtoExpert.new("kq6082.short", "Shorter than 8 bytes",
  expert.group.MALFORMED, expert.severity.WARN)
kq6082.experts = { expert_unpaired, expert_no_echo, expert_short }

local usb_endpoint = Field.new("usb.endpoint_address")
local usb_bus = Field.new("usb.bus_id")
local usb_device = Field.new("usb.device_address")
local usb_vendor = Field.new("usb.idVendor")
local usb_product = Field.new("usb.idProduct")

-- Pairing, built on the first pass and read on every later one:
-- pending[bus.device] = the last command not yet answered;
-- paired[frame] = { command frame, register, argument } for a reply,
--                 reply frame for a command.
local pending = {}
local reply_of = {}
local command_of = {}

function kq6082.init()
  pending = {}
  reply_of = {}
  command_of = {}
end

local function device_key()
  local bus, device = usb_bus(), usb_device()
  return tostring(bus and bus.value or "?") .. "." .. tostring(device and device.value or "?")
end

-- The bytes [from, from + width) of the packet as an unsigned number; missing
-- bytes count as zero, as the instrument reads them.
local function operand_range(tvb, from, width)
  local available = tvb:len() - from
  if available <= 0 then return nil end
  return tvb(from, math.min(width, available))
end

local function signed_gain(code)
  local magnitude = bit.band(code, 0x7fff) / 100
  if bit.band(code, 0x8000) ~= 0 then return -magnitude end
  return magnitude
end

local function celsius(raw)
  local magnitude = bit.band(raw, 0x1fff)
  local sign = bit.band(raw, 0x2000) ~= 0 and -1.0 or 1.0
  return magnitude / 8191.0 * sign * 256.0
end

-- Adds the operand of a command; returns the text for the Info column.
local operand_decoders = {
  frequency = function(tvb, tree, range)
    tree:add(f.frequency, range)
    return range:uint64():tonumber() .. " Hz"
  end,
  gain = function(tvb, tree, range)
    if range:len() < 4 then return "" end
    local code = tvb(3, 2):uint()
    tree:add(f.gain_code, tvb(3, 2))
    local db = signed_gain(code)
    tree:add(f.gain, tvb(3, 2), db)
    return string.format("%.2f dB", db)
  end,
  attenuation = function(tvb, tree, range)
    tree:add(f.attenuation_first, tvb(1, 1))
    if range:len() < 2 then return "" end
    tree:add(f.attenuation_second, tvb(2, 1))
    return string.format("%d, %d", tvb(1, 1):uint(), tvb(2, 1):uint())
  end,
  enable = function(tvb, tree, range)
    tree:add(f.enable, range)
    return bit.band(range:uint(), 1) == 1 and "on" or "off"
  end,
  mode = function(tvb, tree, range)
    tree:add(f.mode, range)
    return "mode " .. bit.band(range:uint(), 1)
  end,
  path = function(tvb, tree, range)
    tree:add(f.path, range)
    return "path " .. bit.band(range:uint(), 1)
  end,
  host_open = function(tvb, tree, range)
    tree:add(f.host_open, range)
    return range:uint() == 1 and "opening" or "closing"
  end,
  filter = function(tvb, tree, range)
    tree:add(f.filter, range)
    return "filter " .. range:uint()
  end,
  dac = function(tvb, tree, range)
    tree:add(f.dac_selector, tvb(1, 1))
    if range:len() < 3 then return "" end
    tree:add(f.dac_code, tvb(2, 2))
    return string.format("DAC %d code %d", tvb(1, 1):uint(), tvb(2, 2):uint())
  end,
  eeprom_write = function(tvb, tree, range)
    if range:len() < 3 then return "" end
    tree:add(f.eeprom_address, tvb(1, 2))
    tree:add(f.eeprom_data, tvb(3, 1))
    return string.format("0x%04x <- 0x%02x", tvb(1, 2):uint(), tvb(3, 1):uint())
  end,
  eeprom_address = function(tvb, tree, range)
    if range:len() < 2 then return "" end
    tree:add(f.eeprom_address, tvb(1, 2))
    return string.format("0x%04x", tvb(1, 2):uint())
  end,
  argument = function(tvb, tree, range)
    tree:add(f.argument, range)
    return ""
  end,
  rf_param = function(tvb, tree, range)
    tree:add(f.rf_param_index, range)
    return "R" .. range:uint()
  end,
  raw = function(tvb, tree, range)
    return ""
  end,
}

-- Adds a read register's reply value; returns the text for the Info column.
local value_decoders = {
  status = function(tvb, tree)
    local item = tree:add(f.status, tvb(0, 1))
    item:add(f.status_bit3, tvb(0, 1))
    item:add(f.status_bit2, tvb(0, 1))
    item:add(f.status_bit1, tvb(0, 1))
    item:add(f.status_bit0, tvb(0, 1))
    return string.format("status 0x%02x", tvb(0, 1):uint())
  end,
  temperature = function(tvb, tree)
    local raw = tvb(0, 2):uint()
    tree:add(f.temperature_raw, tvb(0, 2))
    local t = celsius(raw)
    tree:add(f.temperature, tvb(0, 2), t)
    return string.format("%.2f degrees C", t)
  end,
  eeprom = function(tvb, tree)
    tree:add(f.eeprom_data, tvb(0, 1))
    return string.format("0x%02x", tvb(0, 1):uint())
  end,
  rf_param = function(tvb, tree)
    tree:add(f.rf_param, tvb(0, 5))
    return "0x" .. tvb(0, 5):bytes():tohex()
  end,
}

local function dissect_command(tvb, pinfo, tree)
  local number = tvb(0, 1):uint()
  local register = registers[number]
  tree:add(f.register, tvb(0, 1))
  local info = register and register.name or string.format("unknown register 0x%02x", number)
  if register then
    local range = operand_range(tvb, 1, register.width)
    if range then
      tree:add(f.operand, range)
      local text = operand_decoders[register.operand](tvb, tree, range)
      if text ~= "" then info = info .. " " .. text end
    end
  end
  if not pinfo.visited then
    pending[device_key()] = { frame = pinfo.number, register = number }
  end
  local reply = reply_of[pinfo.number]
  if reply then tree:add(f.response_in, reply) end
  return "Command " .. info
end

local function dissect_reply(tvb, pinfo, tree)
  if not pinfo.visited then
    local key = device_key()
    local command = pending[key]
    if command then
      command_of[pinfo.number] = command
      reply_of[command.frame] = pinfo.number
      pending[key] = nil
    end
  end
  local command = command_of[pinfo.number]
  if not command then
    tree:add_proto_expert_info(expert_unpaired)
    return "Reply (no command seen)"
  end
  tree:add(f.request_in, command.frame)
  tree:add(f.reply_to, command.register):set_generated()
  local register = registers[command.register]
  local name = register and register.name or string.format("register 0x%02x", command.register)
  local info = "Reply to " .. name
  if tvb:len() == PACKET_SIZE and tvb(0, 1):uint() == UNSUPPORTED and tvb(1, 1):uint() == UNSUPPORTED then
    tree:add(f.unsupported, tvb())
    return info .. ": unsupported"
  end
  if register and register.reply then
    if tvb:len() >= register.reply then
      info = info .. ": " .. value_decoders[register.value](tvb, tree)
    end
  elseif tvb:len() >= 1 then
    local echo = tree:add(f.echo, tvb(0, 1))
    if tvb(0, 1):uint() ~= command.register then echo:add_proto_expert_info(expert_no_echo) end
  end
  return info
end

function kq6082.dissector(tvb, pinfo, tree)
  local endpoint = usb_endpoint()
  if not endpoint or tvb:len() == 0 then return 0 end
  local address = endpoint.value
  if address ~= COMMAND_ENDPOINT and address ~= REPLY_ENDPOINT then return 0 end
  pinfo.cols.protocol = "KQ6082"
  local subtree = tree:add(kq6082, tvb())
  if tvb:len() < PACKET_SIZE then subtree:add_proto_expert_info(expert_short) end
  local info
  if address == COMMAND_ENDPOINT then
    info = dissect_command(tvb, pinfo, subtree)
  else
    info = dissect_reply(tvb, pinfo, subtree)
  end
  subtree:append_text(", " .. info)
  pinfo.cols.info = info
  return tvb:len()
end

-- Endpoints alone, for captures without the device descriptor; a packet that
-- names another product is left alone.
local function heuristic(tvb, pinfo, tree)
  local vendor, product = usb_vendor(), usb_product()
  if vendor and product and (vendor.value ~= VENDOR_ID or product.value ~= PRODUCT_ID) then
    return false
  end
  local endpoint = usb_endpoint()
  if not endpoint or (endpoint.value ~= COMMAND_ENDPOINT and endpoint.value ~= REPLY_ENDPOINT) then
    return false
  end
  if tvb:len() == 0 or tvb:len() > PACKET_SIZE then return false end
  return kq6082.dissector(tvb, pinfo, tree) > 0
end

DissectorTable.get("usb.product"):add(VENDOR_ID * 0x10000 + PRODUCT_ID, kq6082)
DissectorTable.get("usb.device"):add_for_decode_as(kq6082)
kq6082:register_heuristic("usb.bulk", heuristic)
