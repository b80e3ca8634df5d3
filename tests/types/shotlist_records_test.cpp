// The shot-list records: a stored file read and written back byte for byte, the defaults of
// missing keys, where null is read, the positional form, and the reader's refusals.
#include "types/shotlist.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "support/record_round_trip.hpp"

namespace zorv::types {
namespace {

using zorv::testing::RecordCase;
using zorv::testing::round_trip;

// Every field of every record set, a fractional order, whole numbers written with ".0", an
// unknown section id and text that needs escapes.
constexpr const char* kRichFile = R"([
  {
    "id": "a1b2c3d4",
    "title": "Spring \"hero\" shoot",
    "note": "Crew call 06:00\tsun 07:12",
    "sections": [
      {
        "id": "s1",
        "title": "Day 1",
        "collapsed": true
      }
    ],
    "shots": [
      {
        "id": "x1",
        "section_id": "s1",
        "order": 1.5,
        "title": "Bottle on rock",
        "description": "Macro of the label",
        "ref_image": "rock.jpg",
        "size": "ECU",
        "angle": "Low",
        "movement": "Dolly",
        "lens_gear": "100mm macro",
        "location": "Beach",
        "props_wardrobe": "Driftwood",
        "lighting": "Golden hour",
        "products": [
          "SKU-1"
        ],
        "channels": [
          "PDP",
          "TV"
        ],
        "aspects": [
          "4:5"
        ],
        "est_minutes": 15.0,
        "priority": "must",
        "status": "skipped",
        "notes": [
          {
            "id": "n1",
            "text": "Bring the spare",
            "created_at": "2026-03-01T10:00:00Z",
            "user_id": "u1",
            "user_name": "Ana"
          }
        ],
        "canvas_x": 120.0,
        "canvas_y": -4.25,
        "assignees": [
          {
            "talent_id": "t1",
            "name": "Mo",
            "role": "Model"
          },
          {
            "talent_id": null,
            "name": "Kit",
            "role": ""
          }
        ]
      },
      {
        "id": "x2",
        "section_id": "gone",
        "order": 0.0,
        "title": "",
        "description": "",
        "ref_image": null,
        "size": null,
        "angle": null,
        "movement": null,
        "lens_gear": "",
        "location": "",
        "props_wardrobe": "",
        "lighting": "",
        "products": [],
        "channels": [],
        "aspects": [],
        "est_minutes": null,
        "priority": "should",
        "status": "todo",
        "notes": [],
        "canvas_x": null,
        "canvas_y": null,
        "assignees": []
      }
    ],
    "view": "canvas",
    "template": "photo",
    "call_sheet_meta": {
      "date": "2026-03-02",
      "location": null,
      "contacts": "Producer 555",
      "call_time": "06:00"
    },
    "updated_at": "2026-03-01T10:00:00.120Z"
  }
])";

// The sample is chosen to show what reading must leave alone. The shot with order 1.5 is stored
// before the one with order 0.0, so the reader must not sort shots. The section id "gone" matches
// no section and still has to survive, and the times are kept as text, down to the last zero of
// ".120Z".
TEST(ShotlistRecords, StoredFileRoundTripsByteForByte) {
  const auto lists = json::from_text<std::vector<Shotlist>>(kRichFile);
  // An ASSERT leaves the test on failure, so the dereferences of lists below run only on a
  // successful read. The error message is evaluated only when the read failed.
  ASSERT_TRUE(lists) << lists.error().message();
  // A plain string comparison pins the key order, the two-space indent, the escapes, the ".0" on
  // whole numbers and the absence of a final newline. Changing any of these in the writer breaks
  // this line, even if the data still reads back correctly.
  EXPECT_EQ(json::to_pretty(*lists), kRichFile);
  // The compact form of the same records reads back to them.
  const auto again = json::from_text<std::vector<Shotlist>>(json::to_compact(*lists));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *lists);
  // This looks at the member itself, not at written text. 1.5 has an exact binary form, so an
  // exact comparison of doubles is sound here.
  EXPECT_EQ((*lists)[0].shots[0].order, 1.5);
}

constexpr const char* kEmptyShot =
    R"({"id":"","section_id":"","order":0.0,"title":"","description":"","ref_image":null,)"
    R"("size":null,"angle":null,"movement":null,"lens_gear":"","location":"",)"
    R"("props_wardrobe":"","lighting":"","products":[],"channels":[],"aspects":[],)"
    R"("est_minutes":null,"priority":"should","status":"todo","notes":[],"canvas_x":null,)"
    R"("canvas_y":null,"assignees":[]})";

TEST(ShotlistRecords, ShotDefaultsAndNulls) {
  EXPECT_EQ(round_trip<Shot>("{}"), kEmptyShot);
  // An empty array is the positional form with no elements given, so each field falls back to the
  // same default as with an empty object.
  EXPECT_EQ(round_trip<Shot>("[]"), kEmptyShot);
  // For these nullable fields an explicit null means the same as leaving the key out. The cases
  // below show that title, order and priority refuse null.
  EXPECT_EQ(round_trip<Shot>(R"({"size":null,"est_minutes":null,"canvas_x":null})"), kEmptyShot);
  // Key matching is exact: "Title" and "sectionId" count as unknown keys and are skipped, so title
  // and section_id keep their defaults. The value of "extra" shows that a nested object and array
  // are skipped whole.
  EXPECT_EQ(round_trip<Shot>(R"({"Title":"x","sectionId":"s","extra":{"a":[1]}})"), kEmptyShot);
  // Here output is a fragment to look for, not the whole text. An order of 3 is written as 3.0,
  // and ["i","s",2] fills id, section_id and order by position. The status "wrapped" does not stop
  // the read, so status is not held to a fixed set of words. A note needs its text, whereas an
  // assignee's name may be left out but not be null.
  const RecordCase cases[] = {
      {R"({"order":3})", "order\":3.0"},
      {R"({"order":0.25,"est_minutes":12})", "\"order\":0.25"},
      {R"(["i","s",2])", "{\"id\":\"i\",\"section_id\":\"s\",\"order\":2.0,"},
      {R"({"status":"wrapped","size":"close"})", "\"size\":\"close\""},
      {R"({"title":null})", "error: invalid type: null, expected a string"},
      {R"({"order":null})", "error: invalid type: null, expected f64"},
      {R"({"est_minutes":"15"})", "error: invalid type: string \"15\", expected f64"},
      {R"({"priority":null})", "error: invalid type: null, expected a string"},
      {R"({"status":"todo","status":"captured"})", "error: duplicate field `status`"},
      {R"({"notes":[{"id":"n"}]})", "error: missing field `text`"},
      {R"({"assignees":[{"name":null}]})", "error: invalid type: null, expected a string"},
  };
  for (const RecordCase& c : cases) {
    const std::string out = round_trip<Shot>(c.input);
    // A find that returns npos means the fragment is absent. The message prints both input and
    // result, since the loop would not otherwise show which case failed.
    EXPECT_NE(out.find(c.output), std::string::npos) << c.input << " gave " << out;
  }
  // 24 elements: one more than a shot has fields.
  EXPECT_TRUE(round_trip<Shot>(R"(["","",0,"","",null,null,null,null,"","","","",[],[],[],null,)"
                               R"("should","todo",[],null,null,[],1])")
                  .starts_with("error: "));
}

TEST(ShotlistRecords, ListSectionAssigneeAndCallSheetForms) {
  // A null is accepted for call_sheet_meta but refused for view, although both may be left out. In
  // the positional case ["l","T"] sets id and title, and the rest take their defaults, with view
  // becoming "table".
  const RecordCase lists[] = {
      {"{}",
       R"({"id":"","title":"","note":"","sections":[],"shots":[],"view":"table","template":"",)"
       R"("call_sheet_meta":null,"updated_at":""})"},
      {R"({"view":"board","call_sheet_meta":null})",
       R"({"id":"","title":"","note":"","sections":[],"shots":[],"view":"board","template":"",)"
       R"("call_sheet_meta":null,"updated_at":""})"},
      {R"(["l","T"])", R"({"id":"l","title":"T","note":"","sections":[],"shots":[],"view":"table",)"
                       R"("template":"","call_sheet_meta":null,"updated_at":""})"},
      {R"({"view":null})", "error: invalid type: null, expected a string"},
      {R"({"title":"a","title":"b"})", "error: duplicate field `title`"},
  };
  zorv::testing::expect_round_trips<Shotlist>(lists);
  // Ten elements against the nine fields of a list: the surplus one must cause a refusal and not
  // be dropped.
  EXPECT_TRUE(
      round_trip<Shotlist>(R"(["","","",[],[],"table","",null,"",1])").starts_with("error: "));

  // The text "yes" is not converted to a boolean, and a section without collapsed is written with
  // false.
  const RecordCase sections[] = {
      {R"({"title":"Day 1"})", R"({"id":"","title":"Day 1","collapsed":false})"},
      {R"({"collapsed":"yes"})", "error: invalid type: string \"yes\", expected a boolean"},
  };
  zorv::testing::expect_round_trips<ShotSection>(sections);

  // The camel-case "talentId" is an unknown key, so its "t9" is lost and talent_id is written as
  // null. Only talent_id is null by default; name and role default to empty strings and role
  // refuses null.
  const RecordCase assignees[] = {
      {"{}", R"({"talent_id":null,"name":"","role":""})"},
      {R"({"talentId":"t9","name":"Mo"})", R"({"talent_id":null,"name":"Mo","role":""})"},
      {R"(["t1","Mo","Grip"])", R"({"talent_id":"t1","name":"Mo","role":"Grip"})"},
      {R"({"role":null})", "error: invalid type: null, expected a string"},
  };
  zorv::testing::expect_round_trips<ShotAssignee>(assignees);
  // Four elements for three fields, refused like the surplus element of a list above.
  EXPECT_TRUE(round_trip<ShotAssignee>(R"(["t1","Mo","Grip","x"])").starts_with("error: "));

  // The date is free text: "next Tuesday" comes back unchanged. A repeated call_time is an error,
  // so neither "06:00" nor "07:00" wins silently.
  const RecordCase sheets[] = {
      {"{}", R"({"date":null,"location":null,"contacts":null,"call_time":null})"},
      {R"({"date":"next Tuesday"})",
       R"({"date":"next Tuesday","location":null,"contacts":null,"call_time":null})"},
      {R"({"call_time":"06:00","call_time":"07:00"})", "error: duplicate field `call_time`"},
  };
  zorv::testing::expect_round_trips<CallSheetMeta>(sheets);
}

}  // namespace
}  // namespace zorv::types
