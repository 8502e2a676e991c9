#!/usr/bin/env python3
"""Writes the seed corpora fuzz/corpus/<target>/ from the inputs the unit
tests use (frames and answers, telnet byte sequences, the handshake's
calling orders, the INI test file, Zmodem sessions of either side, Kermit
packets and runs, Xmodem and Ymodem exchanges), in each
target's input format."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(data))


# ---- frame_recogniser: a chunk-size byte, then the bytes on the wire -------

def crc32(crc, data):
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xEDB88320 if crc & 1 else crc >> 1
    return crc


def frame(seq, command, data=b"", good=True):
    command &= 0xFFFFFFFF
    check = crc32(crc32(0, bytes([seq, command & 0xFF, (command >> 8) & 0xFF, len(data)])), data)
    if not good:
        check ^= 1
    return (b"\x0f\x32\x01\x02\x42" + struct.pack("<I", check) + bytes([seq]) +
            struct.pack("<I", command) + bytes([len(data)]) + data)


def answer(kind, seq, times=5):
    return (b"\x01\x02" + kind + bytes([seq])) * times


def le32(v):
    return struct.pack("<i", v)


def frames():
    t = "frame_recogniser"
    write(t, "one_frame", b"\x00" + frame(3, 500, b"Testing Frame Send!"))
    write(t, "byte_by_byte", b"\x01" + frame(2, 42, b"split"))
    write(t, "empty_frame", b"\x00" + frame(1, 77))
    write(t, "eleven_frames", b"\x00" + b"".join(frame(i % 10, 100 + i, b"q") for i in range(11)))
    write(t, "bad_check_and_high_sequence", b"\x00" + frame(6, 3, b"bad", False) + frame(11, 3, b"x"))
    write(t, "answers_and_lookalike_data",
          b"\x00" + answer(b"A", 4, 1) + answer(b"N", 7, 1) + frame(1, 8, b"\x01\x02A\x03"))
    write(t, "text_around_frames", b"\x00XY\x00\x01xy" + frame(1, 8, b"a") + b"tail\x0f2")
    write(t, "cut_then_whole", b"\x00" + frame(1, 9, b"cut")[:8] + frame(2, 11, b"whole"))
    write(t, "long_text_then_frame", b"\x00" + b"z" * 5000 + frame(1, 5, b"kept"))
    write(t, "full_data", b"\x03" + frame(4, -1, bytes(range(255))))
    transfer = (frame(1, 1999, b"REPORT.TXT;1234") + frame(2, 2000, le32(0) + b"hello") +
                frame(2, 2000, le32(0) + b"hello") + frame(3, 2000, le32(99) + b"late") +
                frame(4, 2000, le32(5) + b" world", False) + frame(5, 1998) +
                frame(6, 11999, b"QUICK.BIN;10") + frame(7, 12000, le32(0) + b"0123456789") +
                frame(8, 12000, le32(3) + b"x") + frame(9, 11998))
    write(t, "transfer", b"\x07" + transfer)
    reports = b"".join(frame(i % 10, c, le32(1000 * i)) for i, c in
                       enumerate([2002, 2001, 2004, 12001, 12002, 12004, 2005, 2006, 2003]))
    write(t, "position_reports", b"\x00" + reports)
    write(t, "unsafe_names", b"\x00" + frame(1, 1999, b"..\\..\\etc\\passwd;1") +
          frame(2, 1999, b"C:/x/../;5") + frame(3, 11999, b"..;") + frame(4, 1999, b";"))


# ---- telnet_read: ring position (u16), then operations -----------------------
# 0 receive <n> bytes | 1 receive a run <u16 count> <byte> | 2+8*how read <u16>
# 3 write <n> bytes | 4 write a run <u16> <byte> | 5 send <u16> | 7 read one

def u16(v):
    return struct.pack("<H", v)


def receive(b):
    return bytes([0, len(b)]) + b


def read(length, how=0):
    return bytes([2 + 8 * how]) + u16(length)


def send(n=4096):
    return b"\x05" + u16(n)


def host_write(b):
    return bytes([3, len(b)]) + b


def telnet():
    t = "telnet_read"
    cases = {
        "do_binary": b"\xff\xfd\x00", "will_binary": b"\xff\xfb\x00", "wont_binary": b"\xff\xfc\x00",
        "do_terminal_type": b"\xff\xfd\x18", "will_window_size": b"\xff\xfb\x1f",
        "dont_other": b"\xff\xfe\x1f", "do_echo": b"\xff\xfd\x01", "do_sga": b"\xff\xfd\x03",
        "doubled_iac": b"H\xff\xffI", "command_between_data": b"A\xff\xfd\x18B",
        "cut_command": b"\xff\xfd", "lone_iac": b"A\xff", "two_byte_command": b"\xff\xf1AB",
        "subnegotiation": b"\xff\xfa\x18\x01\xff\xf0",
    }
    for name, b in cases.items():
        write(t, name, u16(0) + receive(b) + read(10) + send())
    write(t, "cut_command_completed", u16(0) + receive(b"\xff\xfd") + read(10) + receive(b"\x18") +
          read(10) + send())
    write(t, "wrap_around", u16(4090) + receive(b"ABCDEFGH\xff\xff\xff\xfd\x00IJ") + read(3) +
          read(100, 1) + send(5) + host_write(b"\xff" * 10) + send())
    write(t, "read_char", u16(4095) + receive(b"\xff\xffX\xff\xfb\x03Y") + b"\x07\x07\x07\x07" + send())
    # The transmit ring nearly full when an answer is due.
    write(t, "answer_into_full_ring", u16(0) + b"\x04" + u16(4094) + b"a" + host_write(b"\xff") +
          host_write(b"A") + receive(b"\xff\xfd\x18z") + read(10) + send(100) + read(10) + send())
    write(t, "receive_ring_full", u16(17) + b"\x01" + u16(4096) + b"\xff" + read(4095) + read(4095) +
          b"\x01" + u16(5000) + b"q" + read(4096, 1) + send())


# ---- netdrv_handshake: configuration byte, then operations -------------------
# Port picks: index into the target's table (8 = 512, 3 = 99, 7 = 511 ...).

P = {0: 0, 99: 3, 100: 4, 511: 7, 512: 8, 513: 9, 611: 11, 612: 12, -1: 16, "min": 17, "max": 18}


def op(n, *args):
    return bytes([n]) + b"".join(bytes([a]) if isinstance(a, int) else a for a in args)


def link_up(p):
    return (op(3, P[p]) + op(5, P[p]) + op(7, P[p]) + op(0, 1) + op(1, P[p]) + op(2, P[99]) +
            op(7, P[p]) + op(2, P[99]))


def net_write(p, b):
    return op(11, P[p], bytes([len(b)]) + b)


def net_read(p, n):
    return op(12, P[p], u16(n))


def address(text):
    digits = bytes(10 if c == "." else int(c) for c in text)
    return op(0, 2, 1, bytes([len(digits)]) + digits)


def handshake():
    t = "netdrv_handshake"
    write(t, "loop_back_link", b"\x00" + link_up(512) + net_write(99, b"up") + net_read(512, 100) +
          net_write(512, b"down") + op(13, P[99]) + net_read(99, 100) + op(10, P[99]) + op(8, P[512]) +
          op(9, P[511]))
    write(t, "shutdown_then_request", b"\x00" + link_up(513) + op(9, P[512]) + op(7, P[513]) + op(7, P[513]))
    write(t, "two_ports_pending", b"\x00" + op(3, P[512]) + op(5, P[512]) + op(3, P[513]) + op(5, P[513]) +
          op(7, P[513]) + op(7, P[512]) + op(6, P[513]) + op(7, P[512]))
    write(t, "invalid_ports", b"\x00" + op(1, P[612]) + op(1, P[-1]) + op(9, P["max"]) + op(9, P["min"]) +
          op(2, P["min"]) + op(3, P[612]) + op(8, P["max"]) + net_write(612, b"x"))
    socket_link = (op(3, P[512]) + op(5, P[512]) + op(7, P[512]) + address("0.0.1") + op(1, P[512]) +
                   op(14, 2) + op(14, 2) + op(7, P[512]) + op(14, 2) + op(2, P[99]) +
                   net_write(99, b"hello") + op(14, 2) + net_read(512, 100) + net_write(512, b"back") +
                   op(14, 2) + net_read(99, 100) + op(10, P[99]) + op(14, 2) + op(19, u16(300)) +
                   op(13, P[512]) + op(8, P[512]))
    write(t, "socket_link", b"\x00" + socket_link)
    write(t, "socket_link_chameleon", b"\x01" + socket_link)
    write(t, "caller_busy_then_taken", b"\x00" + op(3, P[512]) + op(5, P[512]) + op(7, P[512]) +
          op(15) + op(14, 2) + op(14, 2) + op(7, P[512]) + op(16, bytes([5]) + b"hello", 0) + op(14, 2) +
          net_read(512, 100) + op(15) + op(14, 2) + op(18, 1) + op(137, 0) + op(14, 2) +
          op(13, P[512]) + op(19, u16(30000)) + op(13, P[512]))
    write(t, "address_texts", b"\x00" + op(0, 3, 200) + op(1, P[0]) + address("999.1") + op(1, P[0]) +
          op(0, 2, 0) + op(1, P[0]) + op(0, 0) + op(1, P[0]))


# ---- ini_reader: section, key, length to cut to, then the file -----------------

INI = (b"\xef\xbb\xbf; telnet settings\r\n[SETUP]\r\nLogFile = C:\\TELNET\\IPLOG  \r\n"
       b"compatibility=yes\r\nLOGFILE=second wins nothing\r\nEmpty=\r\nQuoted=\"  spaced  \"\r\n"
       b"Port=2323 telnet\r\nNegative=-17\r\nLetters=abc\r\nHuge=99999999999999999999\r\n"
       b"no equals sign here\r\n  [ welcome ]  \r\nSignon=Welcome to the test host\r\n"
       b"[Setup]\r\nExtra=from a repeated section\r\nCompatibility=NO\r\n")


def ini():
    t = "ini_reader"
    for i, (section, key, cut) in enumerate([
            (b"setup", b"LOGFILE", 78), (b"SETUP", b"Compatibility", 8), (b"Welcome", b"signon", 79),
            (b"SETUP", b"Extra", 79), (b"Nowhere", b"LogFile", 78), (b"SETUP", b"Quoted", 5),
            (b"SETUP", b"Port", 0), (b"SETUP", b"Negative", 10), (b"SETUP", b"Huge", 30),
            (b"SETUP", b"Empty", 3)]):
        write(t, "test_file_%02d" % i, bytes([len(section)]) + section + bytes([len(key)]) + key +
              bytes([cut]) + INI)
    write(t, "localtcp", b"\x06Common\x04Port\x05[Common]\r\nPort=4895\r\nChameleon=YES\r\nLogFile=\r\n")


# ---- zmodem_frames: the side and options, then what the peer sends --------

ZDLE = 0x18
ESCAPED = {13, 16, 17, 19, 24, 141, 144, 145, 147}


def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def zdle(data):
    out = bytearray()
    for b in data:
        if b in ESCAPED:
            out += bytes([ZDLE, b ^ 0x40])
        else:
            out.append(b)
    return bytes(out)


def hex_header(kind, p=(0, 0, 0, 0)):
    body = bytes([kind]) + bytes(p)
    c = crc16(body)
    text = (body + bytes([c >> 8, c & 0xFF])).hex().encode()
    return b"**\x18B" + text + b"\r\n" + (b"" if kind in (3, 8) else b"\x11")


def bin32_header(kind, p=(0, 0, 0, 0)):
    body = bytes([kind]) + bytes(p)
    return b"*\x18C" + zdle(body + struct.pack("<I", crc32(0xFFFFFFFF, body) ^ 0xFFFFFFFF))


def subpacket(data, end=ord("k")):
    check = crc32(0xFFFFFFFF, data + bytes([end])) ^ 0xFFFFFFFF
    return zdle(data) + bytes([ZDLE, end]) + zdle(struct.pack("<I", check))


def pos(n):
    return tuple(struct.pack("<I", n))


def zmodem():
    t = "zmodem_frames"
    receive, send = b"\x00", b"\x01"
    fin = hex_header(8) + b"OO"
    offer = lambda info: bin32_header(4) + subpacket(info)
    data = bin32_header(10, pos(0)) + subpacket(b"hello", ord("h"))
    write(t, "receive_one_file", receive + offer(b"hello.txt\x005 14020065300 0") + data +
          bin32_header(11, pos(5)) + fin)
    write(t, "receive_every_byte", receive + offer(b"every.bin\x00256 0 0") + bin32_header(10, pos(0)) +
          subpacket(bytes(range(256)), ord("i")) + subpacket(b"", ord("k")) + bin32_header(11, pos(256)) + fin)
    write(t, "receive_unsafe_names", b"\x02" + offer(b"../../evil.txt\x004 0 0") + offer(b"/tmp/evil\x001 0 0") +
          offer(b"C:\\x\x001 0 0") + offer(b"bad\x01name\x001 0 0") + offer(b"a/b/../../../c\x001 0 0") + fin)
    write(t, "receive_long_name", receive + offer(b"L" * 300 + b".txt\x004 0 0") + fin)
    write(t, "receive_huge_file", receive + offer(b"huge.bin\x002147483648 0 0") + offer(b"neg.bin\x00-5 0 0") + fin)
    write(t, "receive_oversized_subpacket", receive + offer(b"big.bin\x002000 0 0") + bin32_header(10, pos(0)) +
          subpacket(b"x" * 1100, ord("i")) + fin)
    write(t, "receive_five_can", receive + offer(b"c.bin\x003 0 0") + b"\x18" * 5 + b"\x08" * 5)
    write(t, "receive_garbage_flood", receive + bytes((i * 37) & 0xFF for i in range(6000)) + fin)
    write(t, "receive_zsinit_and_zrqinit", b"\x30" + hex_header(0) + bin32_header(2) +
          subpacket(b"\x03\x8e\x00") + hex_header(0) + fin)
    write(t, "receive_resume", b"\x04" + offer(b"r.bin\x0010 0 0") + bin32_header(10, pos(4)) +
          subpacket(b"abcdef", ord("k")) + bin32_header(11, pos(10)) + fin)
    rinit = hex_header(1, (0, 0, 0, 39))
    write(t, "send_whole_file", send + rinit + hex_header(9, pos(0)) + hex_header(3, pos(3000)) + rinit +
          hex_header(8))
    write(t, "send_reposition", b"\x05" + rinit + hex_header(9, pos(0)) + hex_header(9, pos(1500)) +
          hex_header(9, pos(99999)) + hex_header(3, pos(3000)) + rinit + hex_header(8))
    write(t, "send_window_acks", send + rinit + hex_header(9, pos(0)) + b"".join(
          hex_header(3, pos(n)) for n in (1024, 2048, 3000)) + rinit + hex_header(8))
    write(t, "send_skip", b"\x19" + rinit + hex_header(5) + hex_header(8))
    write(t, "send_buffered_receiver", send + hex_header(1, (0, 4, 0, 37)) + hex_header(9, pos(0)) +
          b"".join(hex_header(3, pos(n)) for n in (1024, 2048, 3000)) + rinit + hex_header(8))
    write(t, "send_cancel", send + rinit + hex_header(9, pos(0)) + b"\x18" * 8)


# ---- kermit_packet: a settings byte, then the bytes on the line -----------

def k_check1(body):
    s = sum(body)
    return bytes([32 + ((s + ((s & 192) >> 6)) & 63)])


def k_check3(body):
    crc = 0
    for c in body:
        q = (crc ^ c) & 0xF
        crc = (crc >> 4) ^ (q * 0o10201)
        q = (crc ^ (c >> 4)) & 0xF
        crc = (crc >> 4) ^ (q * 0o10201)
    return bytes([32 + ((crc >> 12) & 0xF), 32 + ((crc >> 6) & 0x3F), 32 + (crc & 0x3F)])


def k_packet(seq, kind, data=b"", check=1):
    checks = 3 if check == 3 and kind != b"S" else 1
    body = bytes([32 + len(data) + 2 + checks, 32 + seq % 64]) + kind + data
    return b"\x01" + body + (k_check3(body) if checks == 3 else k_check1(body)) + b"\r"


def k_session(init, check, files):
    out = k_packet(0, b"S", init)
    seq = 1
    for name, attributes, data in files:
        out += k_packet(seq, b"F", name, check)
        seq += 1
        if attributes is not None:
            out += k_packet(seq, b"A", attributes, check)
            seq += 1
        for d in data:
            out += k_packet(seq, b"D", d, check)
            seq += 1
        out += k_packet(seq, b"Z", b"", check)
        seq += 1
    return out + k_packet(seq, b"B", b"", check)


def kermit():
    t = "kermit_packet"
    dated = b"#1" + b"20210304 10:36:08" + b"1*0000000012"
    plain = [(b"notes.txt", dated, [b"hello ~~x##&#M#J", b"~&#@"])]
    write(t, "session_type1", b"\x00" + k_session(b"~* @-#N1~(", 1, plain))
    write(t, "session_type3", b"\x12" + k_session(b"~* @-#N3~(", 3, plain))
    write(t, "run_type3", b"\x01" + k_session(b"~* @-#N3~(", 3, plain))
    write(t, "run_eighth_bit", b"\x01" + k_session(b"~* @-#&1~(", 1, [(b"high.bin", b"#6950712", [b"&A&#A\xc1~#&#@"])]))
    write(t, "reader_eighth_bit", b"\x06" + k_packet(2, b"D", b"&A&#A\xc1~#&#@"))
    write(t, "reader_seven_bit", b"\x0e" + k_packet(2, b"D", b"&A\xc1#\xc1"))
    names = [(b"../../evil.txt", None, [b"x"]), (b"bad#Aname", None, [b"y"]), (b"a##b~~n.txt", None, [b"z"]),
             (b"/tmp/abs", None, [b"w"]), (b"", None, [])]
    write(t, "run_names", b"\x01" + k_session(b"~* @-#N1~(", 1, names))
    dates = b"".join(k_packet(2 + i, b"A", d) for i, d in enumerate(
        [b"#&950712", b"#&490712", b"#.19950712 13:45", b"#*1999010", b"1$12x4!!1\"\"B8", b"#"]))
    write(t, "reader_attributes", b"\x00" + dates)
    inits = b"".join(k_packet(0, b"S", i) for i in [b"~* @-#Y3~(", b"~* @-#Y3", b"", b"      A1", b"$", b"5/#^*&Y3~0",
                                                     b"~* @-# 1~(", b"~* @-##1~(", b"~/ @-#Y3~^>J)0___N\"U1AH"])
    write(t, "reader_inits", b"\x00" + inits)
    long_body = b"\x7f\"D" + b"y" * 92
    long_packet = b"\x01" + long_body + k_check1(long_body) + b"\r"
    write(t, "lengths", b"\x00" + b"\x01\xff" + b"x" * 300 + b"\r" + b"\x01\xa0" + b"z" * 150 + b"\r" +
          long_packet + b"\x01#!Y" + b"\x01\x01\x01")
    lost = k_packet(1, b"Y")[1:] + k_packet(2, b"Y") + b"noise\r" + k_packet(3, b"Y")[:4] + k_packet(3, b"Y")
    write(t, "lost_marks", b"\x20" + lost)
    dups = (k_packet(0, b"S", b"~* @-#N1~(") * 2 + k_packet(1, b"F", b"dup.txt") * 2 + k_packet(2, b"A", b"1\"99") * 2 +
            k_packet(3, b"D", b"abc") * 2 + k_packet(4, b"D", b"def") + k_packet(5, b"Z") * 2 + k_packet(9, b"D", b"far") +
            k_packet(6, b"B"))
    write(t, "run_duplicates", b"\x01" + dups)
    write(t, "run_error", b"\x01" + k_packet(0, b"S", b"~* @-#N1~(") + k_packet(1, b"F", b"e.txt") + k_packet(2, b"E"))


# ---- xymodem_receive: the protocol byte, then the sender's pieces ------------
# Each piece is a 16-bit length and its bytes; the receiver's every write
# releases the next one.

def xblock(number, data, crc=True, size=None):
    size = size or (1024 if len(data) > 128 else 128)
    # Data blocks are filled with ^Z as lrzsz fills them; block 0 with NULs.
    data = data + (b"\0" if number == 0 else b"\x1a") * (size - len(data))
    check = struct.pack(">H", crc16(data)) if crc else bytes([sum(data) & 0xFF])
    return bytes([2 if size == 1024 else 1, number & 0xFF, 255 - (number & 0xFF)]) + data + check


def pieces(*items):
    return b"".join(struct.pack("<H", len(p)) + p for p in items)


def ymodem_file(name, data, info=None, crc=True, number0=0):
    info = info if info is not None else b"%d 14574031137 100644" % len(data)
    out = [xblock(number0, name + b"\0" + info, crc)]
    blocks = []
    at = 0
    while at < len(data):
        n = 1024 if len(data) - at > 896 else 128
        blocks.append(data[at:at + n])
        at += n
    return out, [xblock(i + 1, b, crc) for i, b in enumerate(blocks)]


def xymodem():
    t = "xymodem_receive"
    data = bytes(range(256)) * 5 + b"tail"
    end = xblock(0, b"")
    # Ymodem: block 0 answered by ACK and "C" (two writes), each data block by ACK.
    b0, blocks = ymodem_file(b"report.txt", data)
    write(t, "ymodem_one_file", b"\x04" + pieces(b0[0], b"", *blocks, b"\x04", b"", end))
    write(t, "ymodem_g_stream", b"\x05" + pieces(b0[0], b"", b"".join(blocks) + b"\x04", b"", end))
    write(t, "ymodem_size_smaller_than_blocks",
          b"\x04" + pieces(xblock(0, b"cut.bin\0" b"130"), b"", xblock(1, data[:128]), xblock(2, data[128:256]),
                           b"\x04", b"", end))
    write(t, "ymodem_unsafe_names",
          b"\x0c" + pieces(xblock(0, b"../up.txt\0" b"3"), b"", xblock(1, b"abc"), b"\x04", b"",
                           xblock(0, b"/abs.txt\0" b"3"), b"", xblock(1, b"abc"), b"\x04", b"", end))
    write(t, "ymodem_long_name_1k_block0",
          b"\x04" + pieces(xblock(0, b"n" * 900 + b".dat\0" b"3", size=1024), b"", xblock(1, b"abc"), b"\x04",
                           b"", end))
    write(t, "ymodem_duplicate_and_bad_crc",
          b"\x04" + pieces(b0[0], b"", blocks[0], blocks[0], blocks[1][:-1] + b"\x00", blocks[1],
                           *blocks[2:], b"\x04", b"", end))
    write(t, "ymodem_eot_twice", b"\x04" + pieces(b0[0], b"", *blocks, b"\x04", b"\x04", b"", end))
    write(t, "ymodem_cancel", b"\x04" + pieces(b0[0], b"", blocks[0], b"\x18" * 10 + b"\x08" * 10))
    write(t, "ymodem_huge_size", b"\x04" + pieces(xblock(0, b"big\0" b"4294967296 0"), b"", end))
    write(t, "xmodem_checksum", b"\x00" + pieces(*[xblock(i + 1, data[i * 128:(i + 1) * 128], False)
                                                    for i in range(11)], b"\x04"))
    write(t, "xmodem_crc", b"\x01" + pieces(*[xblock(i + 1, data[i * 128:(i + 1) * 128]) for i in range(11)],
                                             b"\x04"))
    write(t, "xmodem_1k", b"\x02" + pieces(xblock(1, data[:1024]), xblock(2, data[1024:]), b"\x04"))
    write(t, "xmodem_1k_g", b"\x03" + pieces(xblock(1, data[:1024]) + xblock(2, data[1024:]) + b"\x04"))
    write(t, "xmodem_eot_inside_block", b"\x02" + pieces(xblock(1, data[:1024])[1:], xblock(1, data[:1024]),
                                                          b"\x04"))
    write(t, "xmodem_garbage_then_block", b"\x01" + pieces(b"noise" * 50, b"", xblock(1, b"x"), b"\x04"))


if __name__ == "__main__":
    frames()
    telnet()
    handshake()
    ini()
    zmodem()
    kermit()
    xymodem()
    sys.exit(0)
