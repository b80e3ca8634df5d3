// Writes, as one JSON line, what fontkit 2.0.4 reads from the font file named by the argument:
// family name, units per em, ascender, descender, x-height and cap height.
import * as fontkit from 'fontkit';

const font = fontkit.openSync(process.argv[2]);
process.stdout.write(JSON.stringify({
  familyName: font.familyName,
  unitsPerEm: font.unitsPerEm,
  ascent: font.ascent,
  descent: font.descent,
  xHeight: font.xHeight,
  capHeight: font.capHeight,
}) + '\n');
