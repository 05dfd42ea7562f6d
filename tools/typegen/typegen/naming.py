"""Name conversions shared by the validator and the emitters."""

from __future__ import annotations

import re

_DOTTED_WORD = re.compile(r"[a-z0-9]+(_[a-z0-9]+)*")


def is_dotted_name(name: str) -> bool:
    """A command name: lower-case snake-case words joined by dots ("request.undo")."""
    return bool(name) and all(_DOTTED_WORD.fullmatch(w) for w in name.split("."))


def command_variant_name(dotted: str) -> str:
    """The variant name of a command: split at every "." and "_", capitalise each piece.

    "settings.win32_use_hardware_decoding.update" -> "SettingsWin32UseHardwareDecodingUpdate".
    """
    pieces = re.split(r"[._]", dotted)
    return "".join(p[:1].upper() + p[1:] for p in pieces)


def split_camel(name: str) -> list[str]:
    """Words of a CamelCase name; runs of capitals stay together ("SCKTimeout" -> SCK, Timeout)."""
    return re.findall(r"[A-Z]+(?=[A-Z][a-z0-9])|[A-Z]?[a-z0-9]+|[A-Z]+", name)


def snake_case(name: str) -> str:
    """snake_case of a CamelCase name ("SceneTimelineSegment" -> "scene_timeline_segment")."""
    if "_" in name or name.islower():
        return name.lower()
    return "_".join(w.lower() for w in split_camel(name))


def _words(name: str) -> list[str]:
    if "_" in name or name.islower():
        return [w for w in name.split("_") if w]
    return split_camel(name)


# Rename styles for variant names (enums) and field keys (records).
RENAME_STYLES = ("lower", "upper", "snake", "kebab", "camel", "pascal", "screaming")


def rename(name: str, style: str) -> str:
    words = _words(name)
    if style == "lower":
        return name.lower()
    if style == "upper":
        return name.upper()
    if style == "snake":
        return "_".join(w.lower() for w in words)
    if style == "kebab":
        return "-".join(w.lower() for w in words)
    if style == "screaming":
        return "_".join(w.upper() for w in words)
    if style == "camel":
        return words[0].lower() + "".join(w[:1].upper() + w[1:].lower() for w in words[1:]) if words else name
    if style == "pascal":
        return "".join(w[:1].upper() + w[1:].lower() for w in words)
    raise ValueError(style)


CPP_KEYWORDS = frozenset("""
alignas alignof and and_eq asm atomic_cancel atomic_commit atomic_noexcept auto bitand bitor bool
break case catch char char8_t char16_t char32_t class compl concept const consteval constexpr
constinit const_cast continue co_await co_return co_yield decltype default delete do double
dynamic_cast else enum explicit export extern false float for friend goto if inline int long
mutable namespace new noexcept not not_eq nullptr operator or or_eq private protected public
reflexpr register reinterpret_cast requires return short signed sizeof static static_assert
static_cast struct switch synchronized template this thread_local throw true try typedef typeid
typename union unsigned using virtual void volatile wchar_t while xor xor_eq
""".split())


def cpp_member(name: str) -> str:
    """C++ spelling of a field name: the name itself, with `_` appended to keywords."""
    return name + "_" if name in CPP_KEYWORDS else name
