// Reads a stylesheet from standard input and writes, as one JSON line, what css-tree 3.2.1 parses
// from it: the parse errors, and per rule its prelude (or at-rule name) with its declarations.
import * as csstree from 'css-tree';

let text = '';
process.stdin.setEncoding('utf8');
for await (const chunk of process.stdin) text += chunk;

const errors = [];
const ast = csstree.parse(text, { positions: false, onParseError: (e) => errors.push(e.message) });
const blocks = [];
csstree.walk(ast, {
  visit: 'Block',
  enter(node) {
    const declarations = [];
    node.children.forEach((child) => {
      if (child.type === 'Declaration') {
        declarations.push({ property: child.property, value: csstree.generate(child.value).trim() });
      } else {
        declarations.push({ other: child.type });
      }
    });
    const owner = this.rule ? csstree.generate(this.rule.prelude) : this.atrule ? '@' + this.atrule.name : '';
    blocks.push({ owner, declarations });
  },
});
process.stdout.write(JSON.stringify({ errors, blocks, topLevel: ast.children.size }) + '\n');
