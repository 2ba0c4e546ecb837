"""Byte-level BPE tokenizer that encodes exactly as zelvane's tokenizer does, and a small trainer for it.

Bytes are spelled with the 256-character byte-level alphabet, text is cut into pre-tokens by the same
nine scanning rules, and ranked merges join symbols (lowest rank first, leftmost first, one at a time).
"""

import collections
import functools
import json

SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>"]
TYPE_NORMAL = 0  # decoded
TYPE_CONTROL = 3  # hidden when decoding


def byte_alphabet():
    """byte value -> its alphabet character (GPT-2's byte-to-character table)."""
    kept = list(range(0x21, 0x7F)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    table, n = {}, 0
    for b in range(256):
        if b in kept:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + n)
            n += 1
    return table


BYTE_TO_CHAR = byte_alphabet()
CHAR_TO_BYTE = {c: b for b, c in BYTE_TO_CHAR.items()}

# ---------------------------------------------------------------- pre-tokenizer

WS, DIGIT, LETTER, PUNCT = range(4)


def char_class(c):
    if 0x09 <= c <= 0x0D or c in (0x20, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000) or 0x2000 <= c <= 0x200A:
        return WS
    if 0x30 <= c <= 0x39:
        return DIGIT
    if 0x41 <= c <= 0x5A or 0x61 <= c <= 0x7A or c in (0xAA, 0xB5, 0xBA):
        return LETTER
    if c >= 0xC0:
        if 0xFF00 <= c <= 0xFFEF:
            return LETTER if (0xFF21 <= c <= 0xFF3A or 0xFF41 <= c <= 0xFF5A or 0xFF66 <= c <= 0xFFDC) else PUNCT
        if c == 0x1680 or 0x2000 <= c <= 0x27BF or 0x3000 <= c <= 0x303F or 0x1F300 <= c <= 0x1FAFF:
            return PUNCT
        return LETTER
    return PUNCT


def is_line_break(c):
    return c in (0x0A, 0x0D)


def decode_cp(t, p, limit):
    """(code point, length) of the sequence at p, read no further than limit."""
    b0 = t[p]
    if b0 < 0x80:
        return b0, 1
    if 0xC0 <= b0 <= 0xDF:
        n, cp = 2, b0 & 0x1F
    elif 0xE0 <= b0 <= 0xEF:
        n, cp = 3, b0 & 0x0F
    elif 0xF0 <= b0 <= 0xF7:
        n, cp = 4, b0 & 0x07
    else:
        return b0, 1
    if p + n > limit:
        return b0, 1
    for i in range(1, n):
        cp = (cp << 6) | (t[p + i] & 0x3F)
    return cp, n


def run_end(t, q, cls):
    """End of the run of code points of class cls that starts at q."""
    n = len(t)
    while q < n:
        c, ln = decode_cp(t, q, n)
        if char_class(c) != cls:
            break
        q += ln
    return q


def breaks_end(t, q):
    n = len(t)
    while q < n:
        c, ln = decode_cp(t, q, n)
        if not is_line_break(c):
            break
        q += ln
    return q


def char_start(t, end, floor):
    """Start of the code point that ends at end: step back over bytes 0x80-0xBF, never below floor."""
    q = end - 1
    while q > floor and 0x80 <= t[q] <= 0xBF:
        q -= 1
    return q


def pre_tokenize(text, specials=()):
    """Cut bytes into pre-tokens; specials (longest first) are matched only at a piece start."""
    t = text if isinstance(text, bytes) else text.encode()
    n, p, out = len(t), 0, []
    while p < n:
        out.append(t[p:next_piece_end(t, p, specials)])
        p += len(out[-1])
    return out


def next_piece_end(t, p, specials):
    n = len(t)
    for s in specials:  # 1: special token
        if s and t.startswith(s, p):
            return p + len(s)
    if t[p] == 0x27:  # 2: contraction
        nxt = t[p + 1:p + 3].lower()
        if p + 3 <= n and nxt in (b"re", b"ve", b"ll"):
            return p + 3
        if p + 2 <= n and nxt[:1] in (b"s", b"t", b"m", b"d"):
            return p + 2
    c, ln = decode_cp(t, p, n)
    cls = char_class(c)
    q = p + ln if (not is_line_break(c) and cls not in (LETTER, DIGIT)) else p
    if q < n and char_class(decode_cp(t, q, n)[0]) == LETTER:  # 3: letters with an optional prefix
        return run_end(t, q, LETTER)
    if cls == DIGIT:  # 4: one digit
        return p + ln
    q = p + 1 if t[p] == 0x20 else p  # 5: punctuation run, then line breaks
    if q < n and char_class(decode_cp(t, q, n)[0]) == PUNCT:
        return breaks_end(t, run_end(t, q, PUNCT))
    w = run_end(t, p, WS)
    if w > p:
        end = w  # 6: whitespace up to its last line break
        while end > p:
            s = char_start(t, end, p)
            if is_line_break(decode_cp(t, s, end)[0]):
                return end
            end = s
        if w == n:  # 7: whitespace reaching the end
            return w
        s = char_start(t, w, p)
        if s > p:
            return s
        return w  # 8
    return p + 1  # 9


# ---------------------------------------------------------------- tokenizer


def to_symbols(piece):
    return [BYTE_TO_CHAR[b] for b in piece]


class Tokenizer:
    def __init__(self, tokens, types, merges):
        self.tokens, self.types, self.merges = tokens, types, merges
        self.index = {tok: i for i, tok in enumerate(tokens) if tok}
        self.ranks = {}
        for i, line in enumerate(merges):
            if " " in line:
                a, b = line.split(" ", 1)
                self.ranks.setdefault((a, b), i)
        sp = [(tok, i) for i, tok in enumerate(tokens) if types[i] == TYPE_CONTROL]
        self.specials = sorted(((t.encode(), i) for t, i in sp), key=lambda s: -len(s[0]))
        self.special_texts = [s for s, _ in self.specials]

    def id(self, text):
        return self.index[text]

    @functools.lru_cache(maxsize=1 << 16)
    def bpe(self, piece):
        syms = to_symbols(piece)
        while len(syms) >= 2:
            best, at = None, -1
            for i in range(len(syms) - 1):
                r = self.ranks.get((syms[i], syms[i + 1]))
                if r is not None and (best is None or r < best):
                    best, at = r, i
            if best is None:
                break
            syms[at:at + 2] = [syms[at] + syms[at + 1]]
        return tuple(self.index[s] for s in syms if s in self.index)

    def encode_stretch(self, b, out):
        for piece in pre_tokenize(b, self.special_texts):
            out.extend(self.bpe(piece))

    def encode(self, text):
        """Ids of text; special-token texts anywhere become their ids (longest match first)."""
        t = text.encode()
        out, s, p = [], 0, 0
        while p < len(t):
            for sp, i in self.specials:
                if t.startswith(sp, p):
                    self.encode_stretch(t[s:p], out)
                    out.append(i)
                    p += len(sp)
                    s = p
                    break
            else:
                p += 1
        self.encode_stretch(t[s:], out)
        return out

    def decode(self, ids):
        out = bytearray()
        for i in ids:
            if i < 0 or i >= len(self.tokens) or self.types[i] in (1, 3):
                continue
            out += bytes(CHAR_TO_BYTE[c] for c in self.tokens[i] if c in CHAR_TO_BYTE)
        return out.decode("utf-8", errors="replace")

    def save(self, path):
        with open(path, "w") as f:
            json.dump({"tokens": self.tokens, "types": self.types, "merges": self.merges}, f)

    @classmethod
    def load(cls, path):
        with open(path) as f:
            d = json.load(f)
        return cls(d["tokens"], d["types"], d["merges"])


def train_bpe(texts, n_merges):
    """Learn n_merges merges from texts (most frequent adjacent pair first, ties by the pair's text)."""
    counts = collections.Counter()
    for text in texts:
        for piece in pre_tokenize(text, [s.encode() for s in SPECIALS]):
            if piece.decode("utf-8", "replace") not in SPECIALS:
                counts[tuple(to_symbols(piece))] += 1
    words = [list(w) for w in counts]
    freq = list(counts.values())
    tokens = [BYTE_TO_CHAR[b] for b in range(256)]
    known = set(tokens)
    merges = []
    while len(merges) < n_merges:
        pairs = collections.Counter()
        for w, f in zip(words, freq):
            for i in range(len(w) - 1):
                pairs[(w[i], w[i + 1])] += f
        if not pairs:
            break
        (a, b), _ = min(pairs.items(), key=lambda kv: (-kv[1], kv[0]))
        merges.append(f"{a} {b}")
        if a + b not in known:
            known.add(a + b)
            tokens.append(a + b)
        for w in words:
            i = 0
            while i < len(w) - 1:
                if w[i] == a and w[i + 1] == b:
                    w[i:i + 2] = [a + b]
                i += 1
    types = [TYPE_NORMAL] * len(tokens) + [TYPE_CONTROL] * len(SPECIALS)
    return Tokenizer(tokens + SPECIALS, types, merges)
