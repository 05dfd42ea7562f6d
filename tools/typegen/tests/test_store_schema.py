"""The store's schema: it loads, and its shape holds the facts the rest of the program relies on."""

from __future__ import annotations

import unittest
from collections import Counter

from tests.helpers import load_store_schema

NODES = [
    "Root", "App", "Settings", "Windows", "Activity", "Permissions", "RecentProjects", "Notification", "Recorder",
    "Teleprompter", "Capture", "Player", "FeedbackReporting", "ProjectLoadingSession", "Project", "Scene", "Take",
    "Clip", "Media", "SceneTimeline", "SceneTimelineSegment", "Source", "ProjectSource", "ProjectTimeline",
    "ProjectBackground", "Playback", "RenderTarget", "Wallpaper",
]

# Number of entries of each node patch, in the order of `PatchKind`.
PATCH_ENTRY_COUNTS = [21, 30, 45, 2, 17, 6, 5, 13, 5, 1, 16, 5, 3, 2, 39, 9, 7, 5, 16, 3, 8, 10, 11, 7, 1, 5, 3, 3]

# Scope records whose field order is not the order of the path.
SCOPE_FIELDS = {
    "ClipScope": ["scene_id", "take_id", "clip_id", "project_id"],
    "ProjectSourceScope": ["project_source_id", "project_id"],
    "WallpaperScope": ["wallpaper_id", "project_id"],
    "TakeScope": ["project_id", "scene_id", "take_id"],
    "SceneTimelineSegmentScope": ["project_id", "scene_id", "scene_timeline_segment_id"],
}

# Records and enums that are not scopes, patches, envelopes or builder errors.
FRAMEWORK_TYPES = {"GenericCommand", "GenericPatch", "GenericPatchRecord", "Scope", "PatchKind",
                   "GenericCommandBuilderError"}
# The rich-text document of a scene's script, declared with the state but not part of its count.
RICH_TEXT_TYPES = {"RichText", "Selection", "BlockNode", "ParagraphNode", "HeadingNode", "BulletListNode",
                   "OrderedListNode", "CodeBlockNode", "QuoteNode", "ListItemNode", "InlineNode", "TextNode"}
# What pages send their window and what the overlay process reads (window_requests.schema): declared
# in the store's set for their JSON forms, not part of the state either.
WINDOW_TYPES = {"IPCMessage", "ControlRequest", "FramebufferView", "FramebufferSizingMode",
                "ScreenOverlayProcessRequest"}


def is_persisted(name):
    """The database record forms (persisted.schema) are not state types."""
    return name.startswith("Persisted") or name.startswith("LegacyPersisted")


class StoreSchemaTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = load_store_schema()

    def test_counts(self):
        s = self.s
        self.assertEqual(len(s.nodes), 28)
        self.assertEqual(sorted(n.name for n in s.nodes), sorted(NODES))
        not_state = FRAMEWORK_TYPES | RICH_TEXT_TYPES | WINDOW_TYPES
        state_records = [r for r in s.records if r.name not in not_state
                         and not r.name.endswith("Scope") and not is_persisted(r.name)]
        self.assertEqual(len(state_records), 89)
        enums = [e for e in s.enums if e.name not in not_state and not is_persisted(e.name)]
        self.assertEqual(len(enums), 55)
        self.assertEqual(sum(e.unit_only for e in enums), 32)
        self.assertEqual(sorted(d.name for d in s.decls if d.name in WINDOW_TYPES), sorted(WINDOW_TYPES))
        # The source kinds, states, transports and configurations are the capture side's (the
        # capture set's other types are not held by the store, and not known to it).
        self.assertEqual(sorted(d.name for d in s.imported if d.schema_set == "capture_support"),
                         ["SourceKind", "SourceStatus", "SourceTransport", "SupportedSourceConfiguration"])

    def test_commands(self):
        cmds = self.s.commands
        self.assertEqual(len(cmds), 289)
        self.assertEqual([c.order for c in cmds], list(range(289)))
        self.assertEqual(len({c.json_name for c in cmds}), 289)
        self.assertEqual(sum(c.shape == "unit" for c in cmds), 85)
        self.assertEqual(sum(len(c.fields) for c in cmds), 284)
        self.assertEqual(Counter(len(c.fields) for c in cmds), Counter({0: 85, 1: 148, 2: 37, 3: 15, 4: 3, 5: 1}))
        self.assertEqual(sum(c.json_name.startswith("request.") for c in cmds), 95)
        by_name = {c.json_name: c for c in cmds}
        self.assertEqual(cmds[0].json_name, "app.active_screen.update")
        self.assertEqual(by_name["request.undo"].order, 231)
        self.assertEqual(cmds[288].json_name, "settings.transcription_model.update")
        # "sources.update" carries the capture side's descriptions, with `name` before `kind`.
        source_update = by_name["sources.update"].fields[0].type.inner.decl
        self.assertEqual([f.name for f in source_update.fields][:3], ["id", "name", "kind"])
        self.assertEqual(Counter(c.attrs.get("requires") for c in cmds if c.attrs.has("requires")),
                         Counter({"project_id": 16, "scene_id": 1, "project_scope": 5, "project_source_scope": 1,
                                  "source_window": 4}))

    def test_scopes_and_patch_kinds(self):
        s = self.s
        scope = s.scope_enum
        self.assertEqual(scope.name, "Scope")
        self.assertEqual([v.name for v in scope.variants], NODES)
        self.assertEqual([v.name for v in s.patch_enum.variants], NODES)
        self.assertEqual(s.patch_enum.tag, "__patch_kind")
        with_project = [v.name for v in scope.variants if s.get(v.name + "Scope").field("project_id")]
        self.assertEqual(len(with_project), 13)
        with_scene = [v.name for v in scope.variants if s.get(v.name + "Scope").field("scene_id")]
        self.assertEqual(with_scene, ["Scene", "Take", "Clip", "SceneTimeline", "SceneTimelineSegment"])
        for record, fields in SCOPE_FIELDS.items():
            self.assertEqual([f.name for f in s.get(record).fields], fields, record)

    def test_node_patches(self):
        s = self.s
        counts = [len(s.patch_entries(s.get(v.name))) for v in s.patch_enum.variants]
        self.assertEqual(counts, PATCH_ENTRY_COUNTS)
        scene = [e.name for e in s.patch_entries(s.get("Scene"))]
        self.assertEqual(scene[5:8], ["takes", "takes_minsert", "takes_mremove"])
        capture = [e.name for e in s.patch_entries(s.get("Capture"))]
        self.assertEqual(capture[:4], ["ready_sources_linsert", "ready_sources_lremove", "ready_sources_lappend",
                                       "ready_sources"])

    def test_widths_that_were_decided(self):
        s = self.s
        self.assertEqual(str(s.get("WindowState").field("id").type), "i32")
        self.assertEqual(str(s.get("SceneTimelineSegment").field("order").type), "i32")
        self.assertEqual([str(f.type) for f in s.get("RenderTarget").fields], ["string?", "i32", "i32"])
        self.assertEqual(str(s.get("Scene").field("last_script_update").type), "f64?")
        self.assertEqual(str(s.get("Store").field("patch_sequence").type), "u32")

    def test_capabilities(self):
        s = self.s
        # Commands and everything they carry have equality; so do scopes and the whole state.
        for name in ("GenericCommand", "Scope", "Menu", "MenuItem", "Project", "Settings", "Store", "RichText"):
            self.assertTrue(s.has_eq(name), name)
        self.assertFalse(s.has_eq("GenericPatchRecord"))
        # Every type but the root node and the store has debug text.
        self.assertEqual(sorted(d.name for d in s.decls if not s.has_debug(d.name)), ["Root", "Store"])
        self.assertEqual(sorted(d.name for d in s.decls if not s.has_json(d.name)), ["GenericCommandBuilderError"])


if __name__ == "__main__":
    unittest.main()
