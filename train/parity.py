"""Reference outputs of a GGUF model, computed by the PyTorch implementation in F32.

    parity.py --gguf model.gguf --wav clip.wav --out reference.txt

Loads weights, settings and tokenizer from the file itself (F16 weights widened to F32, so both
implementations see the same numbers), transcribes the clip greedily with the exact log-mel front end,
and writes the prompt ids, the generated ids, the transcript and the logits of the first generated
step, one per line ("name: values"), for a reader without a JSON parser. Comparing them with
zelvane's on the same file checks every stage of the engine at once.
"""

import os

os.environ.setdefault("GOMP_SPINCOUNT", "0")

import argparse  # noqa: E402
import sys  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

common.require_torch()

import torch  # noqa: E402

import model as M  # noqa: E402
from export_gguf import read_gguf, tensor_map  # noqa: E402
from tokenizer import Tokenizer  # noqa: E402


def hparams_of(kv):
    return M.Hparams(
        n_fft=kv["zvr.feat.n_fft"], hop=kv["zvr.feat.hop"], n_mels=kv["zvr.feat.feature_size"],
        n_samples=kv["zvr.feat.n_samples"], n_frames=kv["zvr.feat.nb_max_frames"],
        audio_d=kv["zvr.audio.d_model"], audio_layers=kv["zvr.audio.n_layers"], audio_heads=kv["zvr.audio.n_heads"],
        audio_ffn=kv["zvr.audio.ffn"], audio_pos=kv["zvr.audio.max_src_pos"], merge=kv["zvr.audio_merge_size"],
        adaptor_eps=kv["zvr.adaptor_norm_eps"], hidden=kv["zvr.text.hidden"], text_layers=kv["zvr.text.n_layers"],
        heads=kv["zvr.text.n_heads"], kv_heads=kv["zvr.text.n_kv_heads"], head_dim=kv["zvr.text.head_dim"],
        text_ffn=kv["zvr.text.ffn"], rms_eps=kv["zvr.text.rms_eps"], rope_theta=kv["zvr.text.rope_theta"],
        vocab=kv["zvr.text.vocab_size"], tokens_per_second=kv["zvr.audio_tokens_per_second"],
        marker_every=kv["zvr.time_marker_every_seconds"], markers=kv["zvr.enable_time_marker"])


def load_model(path):
    kv, tensors = read_gguf(path)
    hp = hparams_of(kv)
    hp.adaptor_ffn = tensors["adaptor.fc1.w"].shape[0]
    net = M.SpeechModel(hp)
    sd = net.state_dict()
    for name, key in tensor_map(net, hp):
        sd[key] = torch.from_numpy(tensors[name].copy()).reshape(sd[key].shape)
    net.load_state_dict(sd)
    net.eval()
    tok = Tokenizer(kv["tokenizer.tokens"], kv["tokenizer.token_type"], kv["tokenizer.merges"])
    mel = M.LogMel(hp, filters=tensors["mel_filters"].reshape(hp.n_mels, -1))
    return net, tok, mel, kv


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--gguf", required=True)
    ap.add_argument("--wav", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--max-new", type=int, default=0, help="0: the model's default")
    ap.add_argument("--threads", type=int, default=4)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)

    net, tok, mel, kv = load_model(args.gguf)
    samples = common.read_wav(args.wav)
    max_new = args.max_new or kv.get("zvr.default_max_new_tokens", 5120)
    user_prompt = kv.get("zvr.default_prompt") or M.DEFAULT_PROMPT
    ids, text, first = M.transcribe(net, tok, samples, max_new=max_new, mel=mel, prompt=user_prompt)
    _, toks = M.windows_of(samples, net.hp)
    prompt = M.prompt_ids(tok, net.hp, sum(toks), user_prompt)
    with open(args.out, "w") as f:
        f.write(f"# PyTorch F32 reference for {os.path.basename(args.gguf)} on {os.path.basename(args.wav)}\n")
        f.write("prompt_ids: " + " ".join(map(str, prompt)) + "\n")
        f.write("generated_ids: " + " ".join(map(str, ids)) + "\n")
        f.write("transcript: " + text.replace("\n", " ") + "\n")
        f.write("first_step_logits: " + " ".join(f"{v:.9g}" for v in first.tolist()) + "\n")
    print(f"parity: {len(prompt)} prompt ids, {len(ids)} generated; transcript: {text}")


if __name__ == "__main__":
    main()
