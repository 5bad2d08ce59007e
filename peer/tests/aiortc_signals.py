"""What the aiortc peers of the tests share: gathering on loopback only, and session descriptions
sent with their candidates trickled as "candidate" signals.

Importing it makes aiortc gather on 127.0.0.1 only, whatever interfaces the machine has.
"""
import aioice.ice
from aiortc.sdp import candidate_from_sdp

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

CANDIDATE_PREFIX = "candidate:"


def without_candidates(sdp):
    """The description with its candidate lines taken out, and those candidates."""
    kept, candidates = [], []
    for line in sdp.splitlines():
        if line.startswith("a=candidate:"):
            candidates.append(line[2:])
        elif line != "a=end-of-candidates":
            kept.append(line)
    return "\r\n".join(kept) + "\r\n", candidates


async def send_description(send, signal, sdp):
    """Sends `signal` (an "offer" or "answer" with its "session") carrying `sdp` without its
    candidates, then each candidate as a "candidate" signal of the session; `send` sends one."""
    stripped, candidates = without_candidates(sdp)
    await send(dict(signal, sdp=stripped))
    for candidate in candidates:
        await send({"type": "candidate", "session": signal["session"], "candidate": candidate})


def signalled_candidate(text, mid):
    """The candidate of a "candidate" signal's text ("candidate:…") for the media section `mid`,
    or None when the text lacks the "candidate:" prefix."""
    if not text.startswith(CANDIDATE_PREFIX):
        return None
    candidate = candidate_from_sdp(text[len(CANDIDATE_PREFIX):])
    candidate.sdpMid = mid
    return candidate
