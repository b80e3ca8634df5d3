// One local job against a small ComfyUI stand-in written for node (its http server with the `ws`
// package on the same port), on the real clock: the wire as another implementation speaks it.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comfy/local_job.hpp"
#include "support/node_script.hpp"

namespace zorv::comfy {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// The stand-in: "/prompt" queues p-1, its history lists one image from the second poll after the
// preview went out (so that a poll in between takes it in),
// "/view" serves a 1×1 PNG, and the socket of the job's client id gets a progress message and a
// preview frame at once.
class NodeComfyPeer {
 public:
  NodeComfyPeer() : peer_(script()) {}
  const std::string& problem() const { return peer_.problem(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(peer_.port()); }

 private:
  static std::string script() {
    return std::string(R"JS(
      const http = require('http');
      const { WebSocketServer } = require('ws');
      const png = Buffer.from(')JS") + kPngBase64 + R"JS(', 'base64');
      let clientId = null, pollsAfterPreview = -1;
      const server = http.createServer((req, res) => {
        const url = new URL(req.url, 'http://x');
        let body = '';
        req.on('data', (c) => body += c);
        req.on('end', () => {
          if (req.method === 'POST' && url.pathname === '/prompt') {
            clientId = JSON.parse(body).client_id;
            res.setHeader('Content-Type', 'application/json');
            res.end(JSON.stringify({ prompt_id: 'p-1', number: 1, node_errors: {} }));
          } else if (url.pathname === '/history/p-1') {
            res.setHeader('Content-Type', 'application/json');
            if (pollsAfterPreview < 0 || ++pollsAfterPreview < 2) return res.end('{}');
            res.end(JSON.stringify({ 'p-1': { status: { status_str: 'success', completed: true },
              outputs: { '9': { images: [{ filename: url.searchParams.get('x') || 'out.png',
                                           subfolder: '', type: 'output' }] } } } }));
          } else if (url.pathname === '/view' && url.searchParams.get('filename') === 'out.png' &&
                     url.searchParams.get('type') === 'output') {
            res.setHeader('Content-Type', 'image/png');
            res.end(png);
          } else {
            res.statusCode = 404;
            res.end('not found');
          }
        });
      });
      const wss = new WebSocketServer({ server, path: '/ws' });
      wss.on('connection', (sock, req) => {
        const id = new URL(req.url, 'http://x').searchParams.get('clientId');
        if (id !== clientId) return sock.close(1008, 'unknown client');
        sock.send(JSON.stringify({ type: 'status', data: {} }));
        sock.send(JSON.stringify({ type: 'progress', data: { value: 5, max: 10 } }));
        const head = Buffer.from([0, 0, 0, 1, 0, 0, 0, 2]);
        sock.send(Buffer.concat([head, png]), { binary: true }, () => { pollsAfterPreview = 0; });
      });
      server.listen(0, '127.0.0.1', () => process.stdout.write('port ' + server.address().port + '\n'));
      process.stdin.on('end', () => process.exit(0));
      process.stdin.resume();
    )JS";
  }

  test::NodeScriptPeer peer_;
};

TEST(ComfyNodePeer, OneJobWithItsPreview) {
  NodeComfyPeer peer;
  ASSERT_EQ(peer.problem(), "");
  std::vector<RenderProgress> seen;
  const auto images = submit_and_collect(peer.base(), nlohmann::json::object(),
                                         [&](const RenderProgress& p) { seen.push_back(p); });
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].filename, "out.png");
  EXPECT_EQ(output_extension(images[0].bytes, false), "png");
  bool previewed = false;
  for (const auto& p : seen)
    if (p.preview) {
      previewed = true;
      EXPECT_TRUE(p.preview->starts_with("data:image/png;base64,"));
      EXPECT_EQ(p.progress, 0.5f);
    }
  EXPECT_TRUE(previewed);
  EXPECT_EQ(seen.back().message, "Downloading images...");
}

}  // namespace
}  // namespace zorv::comfy
