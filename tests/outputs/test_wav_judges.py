"""NAME.wav judged by programs no one here wrote: ffprobe, Python's wave,
sox and exiftool. The audio is a tone made by sox, cut into AUDF blocks with
fillers and spread over chunk files; recordings from rvfgen are judged too."""

import json
import subprocess
import sys
import wave
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import rvf_fixture as rf  # noqa: E402

SOX = rf.judge("sox", "sox")
FFPROBE = rf.judge("ffprobe", "ffmpeg")
EXIFTOOL = rf.judge("exiftool", "libimage-exiftool-perl")


def sox_tone(rate, channels, seconds):
    args = [SOX, "-n", "-t", "raw", "-r", str(rate), "-c", str(channels), "-b", "16", "-e", "signed-integer", "-",
            "synth", f"{seconds:.6f}", "sine", "440", "sine", "660", "gain", "-6"]
    return rf.run(args).stdout


def tone_recording(path, frames, fps, rate, audio_seconds, chunks=2, pieces=None):
    """RVFI, RAWI, RTCI, IDNT, WAVI, then frames with an AUDF block after every
    `frames / pieces` of them, over `chunks` + 1 files."""
    pcm = sox_tone(rate, 2, audio_seconds)
    pieces = pieces or frames
    cuts = [len(pcm) * j // pieces // 4 * 4 for j in range(pieces + 1)]
    payloads = [pcm[cuts[j]:cuts[j + 1]] for j in range(pieces)]
    files = [[rf.rvfi(0, fps=fps), rf.rawi(1, 8, 8), rf.rtci(2, 116, 1, 27, 9, 58, 53),
              rf.idnt(3, "Canon EOS 5D Mark III", 0x285, "012345678901"), rf.wavi(4, 2, rate, 16)]]
    for k in range(1, chunks + 1):
        files.append([rf.rvfi(k, fps=fps)])
    frame = rf.frame16([3000] * 64)
    j = 0
    for f in range(frames):
        ts = 1000 + f * 40000
        blocks = files[f * len(files) // frames]
        blocks.append(rf.vidf(ts, f, frame))
        while j < pieces and j * frames // pieces <= f:
            blocks.append(rf.audf(ts + 1, payloads[j], frame_space=(0, 4064, 1, 509)[j % 4]))
            j += 1
    rf.write_recording(path, files)
    return pcm


def render_wav(container, out, read_size=131072):
    rf.run([rf.tool("render_output"), "wav", str(container), str(out), str(read_size)])
    return Path(out).read_bytes()


CASES = [
    # frames, fps, sampling rate, seconds of audio recorded
    (100, (23976, 1000), 48000, 4.2),
    (50, (25000, 1000), 48000, 1.5),
    (90, (30000, 1001), 44100, 3.0),
]


@pytest.mark.parametrize("frames,fps,rate,seconds", CASES)
def test_judges_agree_on_format_and_duration(tmp_path, frames, fps, rate, seconds):
    container = tmp_path / "A001.RVF"
    pcm = tone_recording(container, frames, fps, rate, seconds)
    data = render_wav(container, tmp_path / "A001.wav")
    duration = frames * fps[1] / fps[0]
    sample_block = 1 / rate

    probe = json.loads(rf.run([FFPROBE, "-v", "error", "-of", "json", "-show_format", "-show_streams",
                               str(tmp_path / "A001.wav")]).stdout)
    stream = probe["streams"][0]
    assert stream["codec_name"] == "pcm_s16le"
    assert stream["channels"] == 2
    assert int(stream["sample_rate"]) == rate
    assert stream["bits_per_sample"] == 16
    assert abs(float(stream["duration"]) - duration) <= sample_block
    assert int(probe["format"]["size"]) == len(data)

    with wave.open(str(tmp_path / "A001.wav")) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (2, 2, rate)
        assert abs(w.getnframes() / rate - duration) <= sample_block
        audio = w.readframes(w.getnframes())

    info = rf.run([SOX, "--i", str(tmp_path / "A001.wav")]).stdout.decode()
    assert "Channels       : 2" in info
    assert f"Sample Rate    : {rate}" in info
    assert "Precision      : 16-bit" in info
    assert f"= {len(audio) // 4} samples" in info

    # The audio data are the recorded payloads, cut or padded with zeros to
    # the video's duration.
    data_length = frames * fps[1] * 2 * 2 * rate // fps[0]
    expected = (pcm + bytes(data_length))[:data_length]
    assert data[1690:] == expected


def test_exiftool_reads_the_broadcast_metadata(tmp_path):
    container = tmp_path / "A001.RVF"
    tone_recording(container, 50, (25000, 1000), 48000, 2.0)
    render_wav(container, tmp_path / "A001.wav")
    tags = json.loads(rf.run([EXIFTOOL, "-j", "-G1", "-a", str(tmp_path / "A001.wav")]).stdout)[0]
    assert tags["RIFF:Originator"] == "Canon EOS 5D Mark III"
    assert str(tags["RIFF:OriginatorReference"]).startswith("JPCAN064501234567095853")
    assert len(str(tags["RIFF:OriginatorReference"])) == 32
    assert tags["RIFF:DateTimeOriginal"] == "2016:02:27 09:58:53"
    assert tags["XML:BwfxmlProject"] == "Glimmerbright"
    assert tags["XML:BwfxmlTake"] == 1
    # exiftool shows a rational speed as its value; the text carries the
    # recorded numerator and denominator.
    xml = (tmp_path / "A001.wav").read_bytes()[634:1658].rstrip(b"\0").decode()
    assert "<MASTER_SPEED>25000/1000</MASTER_SPEED>" in xml
    assert "<TIMECODE_RATE>25000/1000</TIMECODE_RATE>" in xml


def test_read_size_does_not_change_the_bytes(tmp_path):
    container = tmp_path / "A001.RVF"
    tone_recording(container, 40, (25000, 1000), 48000, 1.6, pieces=7)
    whole = render_wav(container, tmp_path / "a.wav", 1 << 24)
    for size in (1000, 4096, 65537):
        assert render_wav(container, tmp_path / "b.wav", size) == whole


@pytest.mark.parametrize("audio,chunk_mib", [("tone", 1), ("speech", 4000)])
def test_rvfgen_recording(tmp_path, audio, chunk_mib):
    """A recording as rvfgen makes it (sox or espeak-ng audio, chunk files):
    the judges see frames / fps of PCM, and the data are its AUDF payloads."""
    rf.run([rf.tool("rvfgen"), "--width", "320", "--height", "180", "--frames", "48", "--audio", audio,
            "--chunk-size", str(chunk_mib), "--name", "M01", str(tmp_path)])
    container = tmp_path / "M01.RVF"
    if chunk_mib == 1:
        assert (tmp_path / "M01.R00").exists()
    data = render_wav(container, tmp_path / "M01.wav")
    probe = json.loads(rf.run([FFPROBE, "-v", "error", "-of", "json", "-show_streams",
                               str(tmp_path / "M01.wav")]).stdout)["streams"][0]
    assert (probe["codec_name"], probe["channels"], probe["sample_rate"]) == ("pcm_s16le", 2, "48000")
    assert abs(float(probe["duration"]) - 48 / 25) <= 1 / 48000
    payloads = b"".join(rf.audf_payloads(container))
    data_length = 48 * 1000 * 192000 // 25000
    assert data[1690:] == (payloads + bytes(data_length))[:data_length]
    assert any(data[1690:])


def test_recording_without_audio_has_no_wav(tmp_path):
    rf.run([rf.tool("rvfgen"), "--width", "64", "--height", "32", "--frames", "3", "--audio", "none",
            "--name", "M02", str(tmp_path)])
    result = subprocess.run([rf.tool("render_output"), "wav", str(tmp_path / "M02.RVF"), str(tmp_path / "x.wav")],
                            capture_output=True)
    assert result.returncode == 1
    assert b"has no WAV file" in result.stderr
    assert not (tmp_path / "x.wav").exists()
