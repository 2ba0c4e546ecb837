"""Small helpers shared by the recipe's scripts: package checks and WAV input/output."""

import os
import shutil
import sys
import wave

TOOL_PACKAGES = {"espeak-ng": "espeak-ng", "sox": "sox", "flite": "flite", "festival": "festival"}


def refuse(package):
    sys.exit(f"train: missing Debian package {package} (install it with: apt-get install {package}; "
             f"run the recipe with /usr/bin/python3)")


def require_tools(tools):
    for tool in tools:
        if shutil.which(tool) is None:
            refuse(TOOL_PACKAGES[tool])


def require_numpy():
    try:
        import numpy  # noqa: F401
    except ImportError:
        refuse("python3-numpy")


def require_torch():
    require_numpy()
    try:
        import torch  # noqa: F401
    except ImportError:
        refuse("python3-torch")


def read_wav(path):
    """16-bit mono WAV to float32 samples in [-1, 1)."""
    import numpy as np

    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2 or w.getnchannels() != 1:
            sys.exit(f"train: {path}: expected 16-bit mono WAV")
        data = w.readframes(w.getnframes())
    return np.frombuffer(data, dtype="<i2").astype(np.float32) / 32768.0


def write_wav(path, samples, rate=16000):
    import numpy as np

    pcm = np.clip(np.round(samples * 32768.0), -32768, 32767).astype("<i2")
    tmp = path + ".tmp"
    with wave.open(tmp, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())
    os.replace(tmp, path)
