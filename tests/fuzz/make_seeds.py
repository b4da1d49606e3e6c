#!/usr/bin/env python3
"""Writes the checked-in seed corpora of the fuzz targets (corpus/<target>/).

Each seed is a small input that reaches one path; the file names say which.
Run it after changing an input layout, then commit the corpus folders.
"""

import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def crc(data):
    value = 0xFFFF
    for b in data:
        value ^= b
        for _ in range(8):
            value = (value >> 1) ^ 0xA001 if value & 1 else value >> 1
    return value


def frame(hex_text):
    body = bytes.fromhex(hex_text)
    c = crc(body)
    return body + bytes([c & 0xFF, c >> 8])


def write(target, seeds):
    """Writes a target's seeds anew; inputs a fuzzer found (found_*) stay as regression cases."""
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        if not name.startswith("found_"):
            os.remove(os.path.join(folder, name))
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


# fuzz_hex_crc: one frame of any bytes.
write("fuzz_hex_crc", {
    "read_request": bytes.fromhex("00 03 00 28 00 01"),
    "check_value": b"123456789",
    "one_byte": b"\xab",
    "reply_with_crc": frame("01 03 02 00 FD"),
    "all_ones": b"\xff" * 16,
    "text_of_a_frame": b"00 06 00 07 00 10 38 16",
})

# fuzz_framing: steps. Read n bytes, read a generated run, read nothing,
# failing read, clock step, clock jump, take, discard, reopen.
READ, RUN, IDLE, FAIL, STEP, JUMP, TAKE, DISCARD, OPEN = range(9)


def read(data):
    return bytes([READ, len(data)]) + data


def run(length, seed):
    return bytes([RUN]) + struct.pack(">H", length) + bytes([seed])


def step(ms):
    return bytes([STEP, ms])


def jump(ms):
    return bytes([JUMP]) + struct.pack(">I", ms & 0xFFFFFFFF)


reply = frame("00 03 02 00 FD")
gap = step(50) + bytes([IDLE]) + step(50) + bytes([IDLE]) + step(50) + bytes([IDLE])
write("fuzz_framing", {
    "one_reply": step(50) + read(reply) + gap + bytes([TAKE]),
    "two_reads_60ms_apart": read(reply[:3]) + step(60) + read(reply[3:]) + gap + bytes([TAKE]),
    "gap_of_100_and_101": read(reply) + step(100) + bytes([IDLE]) + step(1) + bytes([IDLE, TAKE]),
    "flood_beyond_the_buffer": b"".join(run(1024, i) for i in range(22)) + gap + bytes([TAKE, TAKE]),
    "across_the_wrap": jump(0xFFFFFFC0) + read(reply) + gap + bytes([TAKE]),
    "take_twice": read(b"\x42") + bytes([TAKE, TAKE]) + read(b"\x17\x18") + bytes([TAKE, TAKE]),
    "device_vanishes": read(reply) + bytes([FAIL, 1]) + step(200) + bytes([IDLE, OPEN, OPEN, TAKE]),
    "other_read_error": read(reply) + bytes([FAIL, 0]) + step(150) + bytes([FAIL, 0, TAKE]),
    "discard_a_partial_frame": read(reply[:4]) + step(50) + bytes([DISCARD]) + gap + read(reply) + gap
    + bytes([TAKE]),
})

# fuzz_replies: first case, flags, split position, second case, length of the
# first reply's bytes, the bytes. Cases in table order; flags: 1 CH2, 2 complete
# each reply's CRC, 4 echo first, 8 split, 16 a second command, 32 before the silence.
CH1, CH2, BOTH, NTC, OFFSET1, OFFSET2, OFFSETS, HIGH, LOW, FULL, ID, MODE, SENSOR, PARITY, STOP = range(15)
SPEED_READ, ADDRESS_READ, DEBUG_ENTER, DEBUG_LEAVE = range(15, 19)
CRC, ECHO, SPLIT, SECOND, EARLY = 2, 4, 8, 16, 32


def replying(case, body_hex, flags=CRC, split=0):
    return bytes([case, flags, split, 0, 0]) + bytes.fromhex(body_hex)


def two(first, first_hex, second, second_hex, flags=CRC | SECOND):
    body = bytes.fromhex(first_hex)
    return bytes([first, flags, 0, second, len(body)]) + body + bytes.fromhex(second_hex)


write("fuzz_replies", {
    "ch1": replying(CH1, "00 03 02 00 FD"),
    "ch1_error_value": replying(CH1, "00 03 02 F8 00"),
    "ch2_negative": replying(CH2, "00 03 02 FF F1"),
    "both_channels": replying(BOTH, "00 03 04 00 FD 01 3D"),
    "both_channels_split": replying(BOTH, "00 03 04 00 FD 01 3D", CRC | SPLIT, 4),
    "module_temperature": replying(NTC, "00 03 02 00 FA"),
    "offset_minus_204_8": replying(OFFSET1, "00 03 02 F8 00"),
    "offset_2": replying(OFFSET2, "00 03 02 00 05"),
    "offsets": replying(OFFSETS, "00 03 04 FF FB 00 7F"),
    "upper_limit_ch2": replying(HIGH, "00 03 02 00 C8", CRC | 1),
    "lower_limit": replying(LOW, "00 03 02 00 28"),
    "full_scale": replying(FULL, "00 03 02 0F A0"),
    "random_id": replying(ID, "00 03 02 FF FF"),
    "mode_4_20": replying(MODE, "00 03 02 00 01"),
    "mode_the_list_lacks": replying(MODE, "00 03 02 00 02"),
    "sensor_res": replying(SENSOR, "00 03 02 00 1E"),
    "sensor_unknown_code": replying(SENSOR, "00 03 02 00 05"),
    "parity_even": replying(PARITY, "00 03 02 00 02"),
    "parity_wrong_function_and_count": replying(PARITY, "01 63 FF 00 02"),
    "stop_bits_the_list_lacks": replying(STOP, "00 03 02 00 07"),
    "speed_read": replying(SPEED_READ, "00 03 02 00 05"),
    "address_read": replying(ADDRESS_READ, "00 03 02 00 01"),
    "debug_enter_answered": replying(DEBUG_ENTER, "00 06 01 0A 5A A5"),
    "debug_leave_exception": replying(DEBUG_LEAVE, "00 86 02"),
    "ch1_exception": replying(CH1, "00 83 02"),
    "ch1_wrong_crc": bytes([CH1, 0, 0, 0, 0]) + frame("00 03 02 00 FD")[:-1] + b"\x00",
    "ch1_nothing_back": bytes([CH1, 0, 0, 0, 0]),
    "ch1_one_byte": bytes([CH1, 0, 0, 0, 0, 0x55]),
    "ch1_echo_only": bytes([CH1, ECHO, 0, 0, 0]),
    "ch1_echo_then_reply": replying(CH1, "00 03 02 00 FD", CRC | ECHO),
    "ch1_echo_and_reply_split": replying(CH1, "00 03 02 00 FD", CRC | ECHO | SPLIT, 5),
    "both_channels_too_short": replying(BOTH, "00 03 02 00 FD"),
    "both_channels_too_long": replying(BOTH, "00 03 04 00 FD 01 3D 00"),
    "debug_enter_echo_only": bytes([DEBUG_ENTER, ECHO, 0, 0, 0]),
    "late_reply_then_offset": two(BOTH, "00 03 04 00 FC 01 3D", OFFSET1, "00 03 02 00 05"),
    "late_reply_then_same_read": two(CH1, "00 03 02 00 FD", CH1, "00 03 02 00 FE"),
    "early_click_drops_unfinished_reply": two(CH1, "00 03 02 00", OFFSET1, "00 03 02 00 05", CRC | SECOND | EARLY),
    "late_sensor_then_unknown_code": two(SENSOR, "00 03 02 00 10", SENSOR, "00 03 02 00 F9"),
    "late_sensor_then_mode": two(SENSOR, "00 03 02 00 10", MODE, "00 03 02 00 00", CRC | SECOND | 1),
})

# fuzz_value_boxes: write case, flags, list pick, text.
# Flags: 0 no channel, 1 CH1, 2 CH2; 4 type key by key; 8 type in the list; 16 Enter.
(OFFSET, OFFSET2_SET, OFFSETS_SET, HIGH_SET, LOW_SET, VALUE_SET, FULL_SET, ADDRESS_SET,
 SENSOR_SET, MODE_SET, PARITY_SET, STOP_SET, SPEED_SET) = range(13)


def entering(case, text, flags=1, pick=0):
    return bytes([case, flags, pick]) + text


write("fuzz_value_boxes", {
    "offset_half_to_even": entering(OFFSET, b"1.25"),
    "offset_negative_typed": entering(OFFSET, b"-0.5", 1 | 4),
    "offset_blanks_around": entering(OFFSET, " 12.7\t".encode()),
    "offset_not_a_number": entering(OFFSET, b"abc"),
    "offset_out_of_range": entering(OFFSET, b"3276.8"),
    "offset_exponent": entering(OFFSET, b"1e2"),
    "offset_beyond_a_double": entering(OFFSET, b"1e-400"),
    "offset_point_last": entering(OFFSET, b"5."),
    "offset_chinese": entering(OFFSET, "１２".encode()),
    "offset2": entering(OFFSET2_SET, b"-3276.8"),
    "offsets_both": entering(OFFSETS_SET, b"1.5\x00-2.5"),
    "offsets_second_empty": entering(OFFSETS_SET, b"1.5\x00"),
    "upper_limit_whole_tenths": entering(HIGH_SET, b"12.5", 2),
    "upper_limit_no_channel": entering(HIGH_SET, b"12.5", 0),
    "lower_limit": entering(LOW_SET, b"13.5"),
    "output_value": entering(VALUE_SET, b"4000", 2),
    "full_scale_negative": entering(FULL_SET, b"-32768"),
    "full_scale_too_large": entering(FULL_SET, b"32767.5"),
    "address": entering(ADDRESS_SET, b"247"),
    "address_negative": entering(ADDRESS_SET, b"-300"),
    "address_not_a_number": entering(ADDRESS_SET, b"0x10"),
    "address_40000": entering(ADDRESS_SET, b"40000"),
    "address_65535": entering(ADDRESS_SET, b"65535"),
    "address_65536": entering(ADDRESS_SET, b"65536"),
    "address_minus_65535": entering(ADDRESS_SET, b"-65535"),
    "offset_minus_quarter_to_even": entering(OFFSET, b"-0.25"),
    "offset_typed_with_backspace": entering(OFFSET, b"12x\x083", 1 | 4),
    "sensor_picked_k": entering(SENSOR_SET, b"", 0, 3),
    "sensor_none": entering(SENSOR_SET, b"", 0, 0),
    "sensor_typed_no_enter": entering(SENSOR_SET, b"K", 8, 3),
    "sensor_typed_text_enter": entering(SENSOR_SET, b"abc", 8 | 16, 0),
    "sensor_typed_item_lower_case_enter": entering(SENSOR_SET, b"pt1000", 4 | 8 | 16, 0),
    "mode_typed_text_enter": entering(MODE_SET, b"abc", 2 | 8 | 16, 0),
    "mode_picked": entering(MODE_SET, b"", 2, 2),
    "mode_no_channel": entering(MODE_SET, b"", 0, 2),
    "parity_picked": entering(PARITY_SET, b"", 0, 3),
    "stop_bits_none": entering(STOP_SET, b"", 0, 0),
    "speed_43000_snaps": entering(SPEED_SET, b"", 0, 9),
})


# fuzz_gateway: an address text (its length first), then steps: below 64 a
# request (bit 4: read, station % 4, four bytes of register and count or
# value), from 64 up that many less 63 bytes from the gateway.
ADDRESS = b"modbus-tcp://127.0.0.1:502"
ONE_READ = bytes([len(ADDRESS)]) + ADDRESS + bytes([0x11, 0x00, 0x21, 0x00, 0x01])
ID_REPLY = struct.pack(">HHHB", 1, 0, 5, 1) + bytes.fromhex("03 02 B6 E3")
write("fuzz_gateway", {
    "one_read": ONE_READ + bytes([63 + len(ID_REPLY)]) + ID_REPLY,
    "length_65535": ONE_READ + bytes([63 + 6]) + struct.pack(">HHH", 1, 0, 0xFFFF) + bytes([63 + 4]) + b"\x03" * 4,
})

# fuzz_link: retries, speed (odd: 115200), then steps: from 32 up the line's
# bytes ((step - 31) * 8 of them) and their delay in 8 ms, below 32 a request
# (station % 4, bit 2: read; register; count or value).
ANSWER = frame("01 03 02 B6 E3")
write("fuzz_link", {
    "late_answer_with_noise": bytes([1, 0, 32]) + ANSWER + b"\x00" + bytes([1, 5, 0x00, 0x21, 0x00, 0x00]),
    "flood": bytes([0, 0]) + (bytes([255]) + bytes(range(256)) * 7 + bytes(range(224)) + b"\x00") * 4
             + bytes([5, 0x00, 0x28, 0x00, 0x01]),
})

# fuzz_line_reading: the request (station % 4, bit 2: read, bit 3: none;
# register; count or value), then the window's bytes.
READ_CH1 = frame("01 03 00 28 00 01")
WRITE_OFFSET = frame("02 06 01 F4 00 05")
write("fuzz_line_reading", {
    "echo_then_reply": bytes([5, 0x00, 0x28, 0x00, 0x00]) + READ_CH1 + frame("01 03 02 00 FD"),
    "another_master": bytes([5, 0x00, 0x28, 0x00, 0x00]) + frame("07 03 00 01 00 01") + b"\x55\xaa"
                      + frame("01 03 02 00 FD"),
    "write_answered_twice": bytes([2, 0x01, 0xF4, 0x00, 0x05]) + WRITE_OFFSET + WRITE_OFFSET,
})

# fuzz_bus_poller: the modules (a bit per address 1-8), the line's manner
# (bit 0 late, 1 twice, 2 noise before, 3 echo, 4 unasked noise) with its
# values, a fault byte per module, how long to poll.
write("fuzz_bus_poller", {
    "four_prompt": bytes([0x0F, 0, 1, 1, 1, 1, 0, 100]),
    "late_and_twice": bytes([0xF0, 3, 3, 0x20, 9, 0x28, 0x29, 1, 0x50, 0]),
    "noise_echo_silent": bytes([0x05, 4 | 8 | 16, 3, 0xAA, 0x55, 0x01, 40, 0, 1, 0x40, 0]),
})

# fuzz_backup_file: the file's bytes.
write("fuzz_backup_file", {
    "two_offsets": b'{"format": "kv37ctl backup", "version": 1, "settings": '
                   b'{"offset1": 1.5, "offset2": -3.0, "baud": 9600}}',
    "doubled": b'{"format": "kv37ctl backup", "version": 1, "settings": {"offset1": 1.5, "offset1": -3.0}}',
})


# fuzz_field_bus: speed (odd: 115200), the module's seed (4 bytes), its
# manners (bit 0 late, 1 twice, 2 unused, 3 stray station, 4 under 0, 5 noise,
# 6 bad check bytes, 7 answers only so many) with their values, retries,
# then requests: a step byte (bit 0 station 0, 1 write, 2 two registers),
# the register, and for a write its value.
def requests(count, seed):
    out = b""
    for i in range(count):
        s = (seed * 7 + i * 13) & 0xFF
        out += bytes([s & 0x05, (i * 5 + seed) % 0x29])
    return out


write("fuzz_field_bus", {
    "late_and_twice": bytes([0, 0, 0, 0, 4, 1 | 2, 5, 15, 20, 150, 1]) + requests(30, 1),
    "glued_at_115200": bytes([1, 0, 0, 0, 9, 4, 1, 0, 1]) + requests(30, 2),
    "stray_under_zero": bytes([0, 0, 0, 1, 2, 8 | 16 | 1, 2, 30, 20, 1]) + requests(30, 3),
    "slow_noise_badcrc": bytes([0, 0, 1, 0, 3, 32 | 64 | 1, 250, 40, 3, 0x11, 0x22, 0x33, 5, 2]) + requests(30, 4),
    "writes_between": bytes([0, 0, 0, 0, 7, 1 | 2, 5, 15, 20, 50, 1]) + bytes([2, 3, 0, 9, 0, 3, 4, 7, 0, 3, 5, 3]),
})
