/*
 * Supplies one fixed board as JSON text, with no code and no state of its own, for tests that
 * read, write or compare boards. Its parts refer to each other: the edges run in1 to gen1 to tr1
 * to out1, and the group ids carried by gen1, p1 and t1 each have an entry in both groups and
 * group_meta. A changed item or group id therefore has to be changed everywhere it is used. The
 * connector names in the presentation are the exception, as they match no item here.
 */
#pragma once
// A board.json in its stored (pretty) form that holds every record and key a board can hold:
// nodes of the four kinds with params, edges, groups and group titles, notes with and without
// users, agent activity, a presentation with every field, version fields and a client pick.
// Written pretty, it reads back to exactly this text.

namespace zorv::test {

// Layout counts as much as content when the text is compared whole: key order, the two-space
// indent, an empty list as [] on one line, and no line break before the first brace or after the
// last. Number forms matter too, so x is 300.0 while z is a bare 2. Absent and null differ: the
// second note of gen1 leaves out the user keys, whereas mb-1 writes its title as null. In the same
// way client_pick appears as true on p1, false on t1 and not at all on the nodes. The raw string
// keeps the backslashes of the quoted word in the prompt as JSON escapes.
inline constexpr const char* kRichBoard = R"({
  "items": [
    {
      "id": "gen1",
      "kind": "node",
      "src": null,
      "text": null,
      "x": -120.5,
      "y": 40.25,
      "w": 320.0,
      "h": 240.0,
      "z": 3,
      "status": "review",
      "color": null,
      "group_id": "g-latest",
      "notes": [
        {
          "id": "n0000001",
          "text": "warmer light",
          "created_at": "2026-05-01T10:00:00Z",
          "user_id": "u1",
          "user_name": "Ann"
        },
        {
          "id": "n0000002",
          "text": "ok",
          "created_at": "2026-05-01T11:00:00Z"
        }
      ],
      "agentActivity": {
        "readAt": "2026-05-01T12:00:00Z",
        "writtenAt": "2026-05-01T12:01:00Z",
        "agentName": "designer"
      },
      "node": {
        "nodeKind": "generation",
        "label": "Hero shot",
        "state": "done",
        "model": "flux-dev",
        "prompt": "a chair, \"soft\" light",
        "params": {
          "count": 2,
          "guidance": 3.5,
          "nested": {
            "list": [
              1,
              -2,
              true,
              null,
              "x"
            ]
          }
        }
      }
    },
    {
      "id": "in1",
      "kind": "node",
      "src": null,
      "text": "a chair",
      "x": -500.0,
      "y": 40.0,
      "w": 200.0,
      "h": 120.0,
      "z": 1,
      "status": null,
      "color": null,
      "group_id": null,
      "notes": [],
      "node": {
        "nodeKind": "input",
        "state": "idle",
        "inputType": "text"
      }
    },
    {
      "id": "tr1",
      "kind": "node",
      "src": null,
      "text": null,
      "x": 300.0,
      "y": 40.0,
      "w": 200.0,
      "h": 120.0,
      "z": 2,
      "status": null,
      "color": null,
      "group_id": null,
      "notes": [],
      "node": {
        "nodeKind": "transform",
        "label": "Rename",
        "params": {
          "pattern": "hero-{n}",
          "transformTitle": "Rename all"
        },
        "transformId": "local.rename"
      }
    },
    {
      "id": "out1",
      "kind": "node",
      "src": null,
      "text": null,
      "x": 600.0,
      "y": 40.0,
      "w": 200.0,
      "h": 120.0,
      "z": 2,
      "status": null,
      "color": null,
      "group_id": null,
      "notes": [],
      "node": {
        "nodeKind": "output",
        "ioType": "image"
      }
    },
    {
      "id": "p1",
      "kind": "photo",
      "src": "chair.png",
      "text": null,
      "x": 0.1,
      "y": -0.5,
      "w": 400.0,
      "h": 300.0,
      "z": 0,
      "status": "approved",
      "color": null,
      "group_id": "g-latest",
      "notes": [],
      "version_group_id": "stack-1",
      "version_no": 2,
      "client_pick": true
    },
    {
      "id": "t1",
      "kind": "note",
      "src": null,
      "text": "Moodboard été 🌞",
      "x": 10.0,
      "y": 10.0,
      "w": 180.0,
      "h": 60.0,
      "z": 4,
      "status": null,
      "color": "yellow",
      "group_id": "mb-1",
      "notes": [],
      "client_pick": false,
      "presentation": {
        "role": "title",
        "fontSize": 24.0,
        "fontWeight": 700,
        "textAlign": "center",
        "color": "#1A1a1A",
        "background": "transparent",
        "padding": 8.5,
        "borderRadius": 0.0,
        "fit": "contain",
        "templateId": "tpl.grid:3x3",
        "slotId": "slot_1",
        "connectorFrom": "a-1",
        "connectorTo": "b.2"
      }
    }
  ],
  "updated_at": "2026-05-01T12:01:00.123Z",
  "version": 42,
  "groups": {
    "g-latest": "blue",
    "mb-1": "gray"
  },
  "group_meta": {
    "g-latest": {
      "title": "Latest renders",
      "title_size": "m"
    },
    "mb-1": {
      "title": null,
      "title_size": null
    }
  },
  "edges": [
    {
      "id": "e0000001",
      "from": "in1",
      "from_port": "out:text",
      "to": "gen1",
      "to_port": "in:text"
    },
    {
      "id": "e0000002",
      "from": "gen1",
      "from_port": "out:image",
      "to": "tr1",
      "to_port": "in:image"
    },
    {
      "id": "e0000003",
      "from": "tr1",
      "from_port": "out:image",
      "to": "out1",
      "to_port": "in:image"
    }
  ]
})";

}  // namespace zorv::test
