// The published client libraries of the three cloud image services, run once against a fake on
// 127.0.0.1 so that tests can compare what they send with what the engines send. MODE picks the
// call: "openai-generate", "openai-edit" (IMAGES: comma-separated paths), "fal-subscribe"
// (through the client's proxy setting, FAL_PROXY) or "openrouter-image". BASE is the fake's
// API base. Prints one JSON line with what the library answered, or "error: ..." and exits 1.
import { readFileSync } from "node:fs";
import { basename } from "node:path";

const mode = process.env.MODE;
const base = process.env.BASE;

async function main() {
  if (mode === "openai-generate" || mode === "openai-edit") {
    const { default: OpenAI, toFile } = await import("openai");
    const client = new OpenAI({ apiKey: "sk-proj-peer0123456789", baseURL: base, maxRetries: 0 });
    const common = { model: "gpt-image-2", prompt: "a chair", n: 2, size: "1536x1024", quality: "low" };
    if (mode === "openai-generate") return client.images.generate(common);
    const image = await Promise.all(
      process.env.IMAGES.split(",").map((p) => toFile(readFileSync(p), basename(p), {
        type: p.endsWith(".webp") ? "image/webp" : /\.jpe?g$/.test(p) ? "image/jpeg" : "image/png",
      })),
    );
    return client.images.edit({ ...common, image });
  }
  if (mode === "fal-subscribe") {
    const { fal } = await import("@fal-ai/client");
    fal.config({ credentials: "fal-peer:0123456789", proxyUrl: { url: process.env.FAL_PROXY, when: "always" } });
    return fal.subscribe("fal-ai/flux", {
      input: { prompt: "a chair", num_images: 1, image_size: "square_hd" },
      pollInterval: 50,
    });
  }
  if (mode === "openrouter-image") {
    const { OpenRouter } = await import("@openrouter/sdk");
    const client = new OpenRouter({ apiKey: "sk-or-v1-peer0123456789", serverURL: base });
    return client.chat.send({
      chatRequest: {
        model: "google/img",
        messages: [{ role: "user", content: [{ type: "text", text: "a lamp" }] }],
        modalities: ["image", "text"],
        usage: { include: true },
      },
    });
  }
  throw new Error(`unknown MODE ${mode}`);
}

main().then(
  (answer) => { process.stdout.write(JSON.stringify(answer ?? null) + "\n"); },
  (e) => { process.stdout.write(`error: ${e?.message ?? e} ${e?.cause ?? ""} ${e?.stack?.split("\n")[1] ?? ""}\n`); process.exit(1); },
);
