"""Checks of the training recipe's own pieces: run with /usr/bin/python3 -m unittest discover train/tests"""

import json
import math
import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

import common  # noqa: E402
import compose  # noqa: E402
import evaluate  # noqa: E402
import export_gguf  # noqa: E402
import model as M  # noqa: E402
import train  # noqa: E402
from tokenizer import (BYTE_TO_CHAR, SPECIALS, TYPE_CONTROL, TYPE_NORMAL, Tokenizer,  # noqa: E402
                       pre_tokenize, train_bpe)


def tiny_tokenizer(merges, extra=()):
    tokens = [BYTE_TO_CHAR[b] for b in range(256)] + [a + b for a, b in (m.split(" ") for m in merges)] + list(extra)
    types = [TYPE_NORMAL] * len(tokens)
    return Tokenizer(tokens + SPECIALS, types + [TYPE_CONTROL] * len(SPECIALS), list(merges))


class PreTokenizerTest(unittest.TestCase):
    def test_pieces(self):
        cases = [
            (b"Hello world", [b"Hello", b" world"]),
            (b"I'm here, don't you 'LL SEE?",
             [b"I", b"'m", b" here", b",", b" don", b"'t", b" you", b" '", b"LL", b" SEE", b"?"]),
            (b"it's 5:30pm", [b"it", b"'s", b" ", b"5", b":", b"3", b"0", b"pm"]),
            (b"abc123def", [b"abc", b"1", b"2", b"3", b"def"]),
            (b"  hello", [b" ", b" hello"]), (b"end  ", [b"end", b"  "]), (b"\t\tfoo", [b"\t", b"\tfoo"]),
            (b"a\t\t!", [b"a", b"\t", b"\t", b"!"]), (b"a  !", [b"a", b" ", b" !"]),
            (b"a   \n\n  b", [b"a", b"   \n\n", b" ", b" b"]), (b"x \r\n y", [b"x", b" \r\n", b" y"]),
            (b"\r\r\n ", [b"\r\r\n", b" "]), (b"!!!\n\n\nabc", [b"!!!\n\n\n", b"abc"]),
            (b" ...\r\nz", [b" ...\r\n", b"z"]), (b"\x00\x01a", [b"\x00\x01", b"a"]),
            (b"''s", [b"''", b"s"]), (b"'re'", [b"'re", b"'"]), (b"A'VE", [b"A", b"'VE"]),
            (b"x\xE3\x80\x80\xE3\x80\x80y", [b"x", b"\xE3\x80\x80", b"\xE3\x80\x80y"]),
            ("\U0001F600\U0001F600 hi".encode(), ["\U0001F600\U0001F600".encode(), b" hi"]),
            (b"a\xC0\xB0b", [b"a", b"\xC0\xB0", b"b"]), (b"\n\xA0x", [b"\n\xA0", b"x"]),
            (b"\xF4\x90\x80\x80z", [b"\xF4\x90\x80\x80z"]),
            (b"[1.84][S2]okay", [b"[", b"1", b".", b"8", b"4", b"][", b"S", b"2", b"]okay"]),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(pre_tokenize(text), want)

    def test_special_only_at_piece_start(self):
        self.assertEqual(pre_tokenize(b"a<|im_end|>b", [b"<|im_end|>"]), [b"a", b"<|im_end|>", b"b"])
        self.assertEqual(pre_tokenize(b" <|im_end|>", [b"<|im_end|>"]), [b" <|", b"im", b"_end", b"|>"])


class BpeTest(unittest.TestCase):
    def test_merge_order(self):
        t = tiny_tokenizer(["a a"])
        self.assertEqual(t.encode("aaa"), [t.id("aa"), t.id("a")])
        t = tiny_tokenizer(["a a", "aa aa"])
        self.assertEqual(t.encode("aaaa"), [t.id("aaaa")])
        t = tiny_tokenizer(["b c", "a b"])
        self.assertEqual(t.encode("abc"), [t.id("a"), t.id("bc")])

    def test_specials_and_decode(self):
        t = tiny_tokenizer([])
        ids = t.encode("<|im_start|>user\nhi<|im_end|>")
        self.assertEqual(ids[0], t.id("<|im_start|>"))
        self.assertEqual(ids[-1], t.id("<|im_end|>"))
        self.assertEqual(t.decode(ids), "user\nhi")  # control tokens are hidden

    def test_trained_round_trip(self):
        texts = ["[0.00][S1]turn the red light on[1.84][2.10][S2]okay[2.65]"] * 5
        t = train_bpe(texts, 15)
        self.assertEqual(len(t.merges), 15)
        for text in texts + ["unseen words 123 [9.99]"]:
            self.assertEqual(t.decode(t.encode(text)), text)
        self.assertLess(len(t.encode(texts[0])), len(texts[0].encode()))


class PromptTest(unittest.TestCase):
    def setUp(self):
        self.hp = M.Hparams()
        self.digits = list(range(100, 110))

    def span(self, n):
        return M.audio_span(self.hp, n, 7, self.digits)

    def test_markers(self):
        s = self.span(200)  # 16 s: markers for 5, 10 and 15 s
        self.assertEqual(len(s), 205)
        self.assertEqual(s.count(7), 200)
        self.assertEqual(s[62], 105)
        self.assertEqual(s[125:127], [101, 100])
        self.assertEqual(s[189:191], [101, 105])
        self.assertEqual(self.span(62), [7] * 62)
        self.assertEqual(self.span(63), [7] * 62 + [105, 7])
        self.assertEqual(len(self.span(187)), 187 + 3)
        self.assertEqual(self.span(188)[-3:], [105, 7, 7])

    def test_prompt_ids_match_template(self):
        t = tiny_tokenizer([])
        ids = M.prompt_ids(t, self.hp, 3)
        self.assertEqual(ids.count(t.id("<|audio_pad|>")), 3)
        self.assertEqual(t.decode([i for i in ids if i != t.id("<|audio_pad|>")]),
                         t.decode(t.encode(M.HEAD.replace(M.AUDIO_PAD, "") + M.DEFAULT_PROMPT + M.TAIL)))


class AudioTest(unittest.TestCase):
    def test_windows(self):
        hp = M.Hparams()
        for n, wins, toks in [(160000, 1, [125]), (160001, 2, [125, 1]), (1281, 1, [2]), (1280, 1, [1])]:
            w, t = M.windows_of(np.zeros(n, np.float32), hp)
            self.assertEqual((len(w), t), (wins, toks))

    def test_log_mel(self):
        hp = M.Hparams()
        mel = M.LogMel(hp)
        self.assertEqual(mel.window[0], 0)
        self.assertEqual(mel.window[200], 1)
        np.testing.assert_allclose(mel(np.zeros(hp.n_samples, np.float32)), -1.5)
        x = np.random.default_rng(0).standard_normal(hp.n_samples).astype(np.float32) * 0.1
        exact, fast = mel(x, exact=True), mel(x, exact=False)
        self.assertEqual(exact.shape, (80, 1000))
        self.assertLessEqual(exact.max() - exact.min(), 2.0 + 1e-6)
        np.testing.assert_allclose(exact, fast, atol=1e-5)


class ModelTest(unittest.TestCase):
    def test_cached_decoding_matches_one_pass(self):
        torch.manual_seed(0)
        hp = M.Hparams(audio_d=32, audio_layers=1, audio_heads=2, audio_ffn=64, adaptor_ffn=64, hidden=32,
                       text_layers=2, heads=4, kv_heads=2, head_dim=16, text_ffn=48, vocab=50)
        dec = M.SpeechModel(hp).decoder
        x = torch.randn(1, 9, 32)
        full = dec(x)
        caches = [[] for _ in dec.blocks]
        part = torch.cat([dec(x[:, :6], caches), dec(x[:, 6:7], caches), dec(x[:, 7:], caches)], 1)
        torch.testing.assert_close(part, full, atol=1e-5, rtol=1e-5)

    def test_speaker_digit_weight(self):
        torch.manual_seed(0)
        logits = torch.randn(2, 6, 10)
        labels = torch.tensor([[-100, 3, 7, 2, 5, -100], [-100, -100, 7, 4, 7, 1]])  # 7 plays "S"
        plain = F.cross_entropy(logits.flatten(0, 1), labels.flatten(), ignore_index=-100)
        torch.testing.assert_close(train.text_loss(logits, labels, 7, 1.0), plain)
        total = weights = 0.0
        for b in range(2):
            for i in range(6):
                if labels[b, i] >= 0:
                    w = 4.0 if i and labels[b, i - 1] == 7 else 1.0  # the digits at (0, 3), (1, 3), (1, 5)
                    total += w * -logits[b, i].log_softmax(0)[labels[b, i]].item()
                    weights += w
        self.assertEqual(weights, 5 + 3 * 4)  # five plain targets, three digits
        self.assertAlmostEqual(train.text_loss(logits, labels, 7, 4.0).item(), total / weights, places=5)

    def test_voice_loss(self):
        torch.manual_seed(0)
        head = torch.nn.Linear(4, 5)
        frames = [torch.randn(30, 4), torch.randn(12, 4)]
        voices = [[(0, 10, 3), (14, 30, 1)], [(2, 9, 4), (12, 20, 0)]]  # the last starts past the frames
        total = 0.0
        for f, (a, b, v) in [(frames[0], voices[0][0]), (frames[0], voices[0][1]), (frames[1], voices[1][0])]:
            total += -head(f[a:b].mean(0)).log_softmax(0)[v].item()
        self.assertAlmostEqual(train.voice_loss(head, frames, voices).item(), total / 3, places=5)
        self.assertEqual(train.voice_loss(head, frames, [[], []]).item(), 0.0)

    def test_turn_loss_reads_the_audio_positions(self):
        torch.manual_seed(0)
        head = torch.nn.Linear(3, 2)
        hidden = torch.randn(2, 6, 3)
        ids = [torch.tensor([5, 9, 9, 5]), torch.tensor([9, 5, 9, 9, 9, 5])]  # 9 plays the audio placeholder
        turns = torch.tensor([0, -100, 1, -100, 0, 1])
        rows = [(0, 1, 0), (1, 0, 1), (1, 3, 0), (1, 4, 1)]  # (clip, position, tag) of the labelled rows
        want = sum(-head(hidden[b, i]).log_softmax(0)[t].item() for b, i, t in rows) / len(rows)
        self.assertAlmostEqual(train.turn_loss(head, hidden, ids, 9, turns).item(), want, places=5)
        self.assertEqual(train.turn_loss(head, hidden, ids, 9, torch.full((6,), -100)).item(), 0.0)

    def test_voice_spans_follow_the_segments(self):
        with tempfile.TemporaryDirectory() as d:
            pool = tone_pool(d)
            tok = tiny_tokenizer([])
            data = train.Recordings(d, tok, M.Hparams(vocab=len(tok.tokens)), seed=0, step=0, noise_from=0)
            x, entry = compose.recording(pool, np.random.default_rng(3), 30, "diff", noise="none", room=False)
            voices, turns = data.item(x, entry)[5:]
        self.assertEqual(len(voices), len(entry["segments"]))
        stride = 1280 / compose.SR  # seconds per audio token
        self.assertEqual(len(turns), math.ceil(len(x) / 1280))
        segs = entry["segments"]
        self.assertNotEqual(len({s["speaker"] for s in segs}), 1)
        for prev, s in zip([None] + segs, segs):
            inside = turns[math.ceil(s["start"] / stride):int(s["end"] / stride) - 1]
            change = prev is not None and prev["speaker"] != s["speaker"]
            self.assertTrue(len(inside) and (inside == int(change)).all())
        self.assertEqual(turns[0], -100)  # a recording starts with silence
        ids = [s["id"] for s in entry["speakers"]]
        for (a, b, v), s in zip(voices, entry["segments"]):
            self.assertLessEqual(abs(a - s["start"] / stride), 1)
            self.assertLessEqual(abs(b - s["end"] / stride), 1)
            self.assertEqual(pool.speakers[v]["id"], ids[int(s["speaker"][1:]) - 1])


class GgufTest(unittest.TestCase):
    def test_writer_layout(self):
        w = export_gguf.GgufWriter()
        w.u32("a.n", 7)
        w.arr("a.ids", export_gguf.GGUF_INT32, [1, -2])
        w.arr("a.s", export_gguf.GGUF_STRING, ["x", "yz"])
        w.tensor("t", np.arange(6, dtype=np.float32).reshape(2, 3), f16=True)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "m.gguf")
            w.write(path)
            with open(path, "rb") as f:
                b = f.read()
        self.assertEqual(b[:4], b"GGUF")
        self.assertEqual(struct.unpack_from("<IQQ", b, 4), (3, 1, 3))
        name = struct.pack("<Q", 1) + b"t"
        at = b.index(name) + len(name)
        self.assertEqual(struct.unpack_from("<IQQIQ", b, at), (2, 3, 2, 1, 0))  # ne0=3, ne1=2, F16, offset 0
        data = at + struct.calcsize("<IQQIQ")
        data += -data % 32
        self.assertEqual(np.frombuffer(b[data:data + 12], np.float16).tolist(), [0, 1, 2, 3, 4, 5])

    def test_read_back(self):
        w = export_gguf.GgufWriter()
        w.f32("a.eps", 0.5)
        w.bool("a.on", True)
        w.arr("a.s", export_gguf.GGUF_STRING, ["x", "yz"])
        w.tensor("u", np.ones((3, 5), np.float32), f16=False)
        w.tensor("v", np.arange(4, dtype=np.float32), f16=True)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "m.gguf")
            w.write(path)
            kv, tensors = export_gguf.read_gguf(path)
        self.assertEqual(kv, {"a.eps": 0.5, "a.on": True, "a.s": ["x", "yz"]})
        self.assertEqual(tensors["u"].shape, (3, 5))
        self.assertEqual(tensors["v"].tolist(), [0, 1, 2, 3])


def tone_pool(d, speakers=3, sentences=4):
    """A pool of speakers whose "sentences" are tones of known length, written under d."""
    os.makedirs(os.path.join(d, "pool"), exist_ok=True)
    with open(os.path.join(d, "train_pool.jsonl"), "w") as f:
        for s in range(speakers):
            utts = []
            for u in range(sentences):
                n = 8000 + 4000 * u
                wav = os.path.join("pool", f"{s}_{u}.wav")
                common.write_wav(os.path.join(d, wav), 0.5 * np.sin(np.arange(n) * (0.05 + 0.02 * s)))
                utts.append({"wav": wav, "text": f"word{s} number{u}", "n": n})
            f.write(json.dumps({"id": f"s{s}", "engine": "espeak", "voice": f"v{s}", "gender": "FM"[s % 2],
                                "pitch": 0, "unseen": s == 2, "utts": utts}) + "\n")
    return compose.Pool(d, "train")


class ComposeTest(unittest.TestCase):
    def test_segments_are_where_the_speech_is(self):
        with tempfile.TemporaryDirectory() as d:
            pool = tone_pool(d)
            for seed, kind in enumerate(["single", "same", "diff"] * 4):
                rng = np.random.default_rng(seed)
                x, entry = compose.recording(pool, rng, 40, kind, noise="none", room=False)
                with self.subTest(kind=kind, seed=seed):
                    loud = np.abs(x) > 1e-3
                    inside = np.zeros(len(x), bool)
                    for s in entry["segments"]:
                        a, b = round(s["start"] * compose.SR), round(s["end"] * compose.SR)
                        self.assertTrue(loud[a + 2:b - 2].mean() > 0.9)
                        inside[a:b] = True
                    self.assertFalse(loud[~inside].any())  # pauses are silent
                    self.assertLessEqual(entry["duration"], 40.0)
                    self.assertEqual(evaluate.parse_markup(entry["target"]), [
                        {**s, "start": round(s["start"], 2), "end": round(s["end"], 2)} for s in entry["segments"]])
                    speakers = [s["speaker"] for s in entry["segments"]]
                    self.assertEqual(speakers[0], "S1")
                    self.assertEqual(set(speakers), {"S1"} if kind == "single" else {"S1", "S2"})

    def test_speechless_noise_and_pauses(self):
        with tempfile.TemporaryDirectory() as d:
            pool = tone_pool(d)
            rng = np.random.default_rng(1)
            x, entry = compose.recording(pool, rng, 5, "empty", noise="none")
            self.assertEqual((entry["target"], len(x), float(np.abs(x).max())), ("", 5 * compose.SR, 0.0))
            for noise in compose.NOISES:
                x, entry = compose.recording(pool, rng, 30, "diff", noise=noise, snr=10, room=False)
                clean, _ = compose.recording(pool, np.random.default_rng(2), 30, "diff", noise="none", room=False)
                with self.subTest(noise=noise):
                    speech = np.concatenate([np.arange(round(s["start"] * compose.SR), round(s["end"] * compose.SR))
                                             for s in entry["segments"]])
                    pause = np.setdiff1d(np.arange(len(x)), speech)
                    snr = 10 * np.log10(np.mean(x[speech] ** 2) / np.mean(x[pause] ** 2) - 1)
                    self.assertAlmostEqual(snr, 10, delta=1.0)
            x, entry = compose.recording(pool, rng, 30, "single", noise="none", room=False, pause=3)
            gaps = [b["start"] - a["end"] for a, b in zip(entry["segments"], entry["segments"][1:])]
            self.assertTrue(gaps and all(abs(g - 3) < 0.011 for g in gaps), gaps)


class EvaluateTest(unittest.TestCase):
    def test_metrics(self):
        ref = [{"start": 0.0, "end": 1.0, "speaker": "S1", "text": "turn the light on"},
               {"start": 1.5, "end": 2.0, "speaker": "S2", "text": "okay"}]
        hyp = evaluate.parse_markup("[0.02][S1]turn the lamp on[1.00][1.55][S1]okay[2.10]")
        r = evaluate.score_clip(ref, hyp)
        self.assertEqual((r["errors"], r["words"]), (1, 5))
        self.assertEqual((r["spk_right"], r["spk_total"]), (1, 2))
        self.assertAlmostEqual(r["start_err"], 0.07)
        self.assertAlmostEqual(r["end_err"], 0.10)


if __name__ == "__main__":
    unittest.main()
