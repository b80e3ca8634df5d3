#pragma once
// The one installer of the MediaCatalogBrainCron handler family of the built-in tool servers
// (zorv-media, zorv-cron and the activity tools of zorv-design): every handler of the family is
// in its table, and later handlers of the family join that table here.

namespace zorv::first_party_mcp {

// Fills the family's slot (replacing what it held). Call at start-up, before the first tool
// call (tests may call it again).
void install_media_tools_handlers();

}  // namespace zorv::first_party_mcp
