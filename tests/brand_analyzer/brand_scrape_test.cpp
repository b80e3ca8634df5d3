// The brand site crawl and its text rules: site addresses and links, handles and profile
// addresses, excerpts, attributes, the site's picture, product links, catalogue titles, and the
// crawl itself against a fake site on 127.0.0.1 (page order, the "www." form, retries on a fake
// clock, refusals of the guarded fetch, a cancel in the middle).

#include "brand_analyzer/brand_scrape.hpp"

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "core/text.hpp"
#include "research/social_handle.hpp"
#include "support/fake_http.hpp"

namespace zorv::brand_analyzer {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeResponse;
using Strings = std::vector<std::string>;

TEST(BrandScrapeText, SiteAddressesAndLinks) {
  EXPECT_EQ(normalize_site_url("  northwind.example  "), "https://northwind.example");
  EXPECT_EQ(normalize_site_url("HTTPS://northwind.example"), "https://HTTPS://northwind.example");
  EXPECT_EQ(normalize_site_url("http://northwind.example/a"), "http://northwind.example/a");

  struct Case {
    const char* base;
    const char* link;
    std::optional<std::string> resolved;
  };
  const Case cases[] = {
      {"https://shop.example/shop/shoes?x=1", "//cdn.example/a.png", "https://cdn.example/a.png"},
      {"no scheme here", "//cdn.example/a.png", "https://cdn.example/a.png"},
      {"no scheme here", "/products/a", std::nullopt},
      {"https://shop.example/shop/shoes", "", "https://shop.example/"},
      {"https://shop.example/shop/", "boots", "https://shop.example/boots"},
      {"https://shop.example:8443/shop/", "/deep", "https://shop.example:8443/deep"},
      {"https://shop.example:8443/shop/", "///deep", "https:///deep"},  // a "//" link
      {"https://shop.example", "  /about  ", "https://shop.example/about"},
      {"https://shop.example", " http://other.example/x ", "http://other.example/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.link);
    EXPECT_EQ(resolve_url(c.base, c.link), c.resolved);
  }
  EXPECT_EQ(site_origin("https://shop.example:8443/a/b?c"), "https://shop.example:8443");
  EXPECT_EQ(site_origin("https://shop.example"), "https://shop.example");
  EXPECT_EQ(site_origin("shop.example/a"), "");
}

TEST(BrandScrapeText, HandlesAndProfileAddresses) {
  struct Case {
    const char* value;
    std::optional<std::string> handle;
  };
  // Scheme, platform host in any case, and query or fragment fall away, then the first path part
  // is the handle. Parts such as c, company and user are stepped over, so
  // youtube.com/c/Brand/videos gives Brand. An empty first part, as in instagram.com//brand, gives
  // none. A host that is no platform is kept as the first part itself, which is why the shop
  // address yields shop.example.co.
  const Case handles[] = {
      {"@Brand", "Brand"},
      {"https://www.youtube.com/c/Brand/videos", "Brand"},
      {"https://www.tiktok.com/@brand?lang=en", "brand"},
      {"https://instagram.com/", std::nullopt},
      {"https://www.instagram.com/brand/?hl=en", "brand"},
      {"https://instagram.com/brand/", "brand"},
      {"https://WWW.INSTAGRAM.COM/brand/?hl=en", "brand"},
      {"INSTAGRAM.COM/brand", "brand"},
      {"instagram.com/brand#top", "brand"},
      {"https://instagram.com//brand", std::nullopt},
      {"@@name ", "name"},
      {"https://www.linkedin.com/company/acme", "acme"},
      {"https://shop.example.co/collections/new", "shop.example.co"},
      {"https://https://x.com/user/acme", "acme"},
      {"   ", std::nullopt},
      {"@", std::nullopt},
  };
  for (const Case& c : handles) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(research::social_handle::normalize_handle(c.value), c.handle);
  }

  // Platform keys are matched in lower case. A handle is cleaned and set into the platform's
  // address pattern; a bare handle gives none for linkedin, whereas a value that looks like an
  // address is accepted there too.
  EXPECT_EQ(profile_url("twitter", "@brand"), "https://x.com/brand");
  EXPECT_EQ(profile_url("x", "brand"), "https://x.com/brand");
  EXPECT_EQ(profile_url("linkedin", "brand"), std::nullopt);
  EXPECT_EQ(profile_url("instagram", " brand "), "https://www.instagram.com/brand/");
  EXPECT_EQ(profile_url("tiktok", "@brand"), "https://www.tiktok.com/@brand");
  EXPECT_EQ(profile_url("youtube", "https://www.youtube.com/@brand"), "https://www.youtube.com/@brand");
  EXPECT_EQ(profile_url("pinterest", "brand"), "https://www.pinterest.com/brand/");
  EXPECT_EQ(profile_url("Instagram", "brand"), std::nullopt);
  for (const char* platform : {"instagram", "linkedin"})
    EXPECT_EQ(profile_url(platform, "brand.example/shop"), "https://brand.example/shop") << platform;
  EXPECT_EQ(profile_url("tiktok", " "), std::nullopt);

  // Blank and absent values are skipped, and repeats are dropped after normalising: the fourth
  // argument equals the website once that has its scheme. The result follows the order of the
  // arguments.
  EXPECT_EQ(research_urls(" northwind.example ", "@northwind", std::nullopt, "https://northwind.example",
                          "", "northwind"),
            (Strings{"https://northwind.example", "https://www.instagram.com/northwind/",
                     "https://www.pinterest.com/northwind/"}));
  EXPECT_EQ(research_urls(" ", std::nullopt, "x.example/a", std::nullopt, "x.example/a", std::nullopt),
            Strings{"https://x.example/a"});
}

web::Page page_of(std::string body, std::uint16_t status = 200) {
  return web::Page{"https://shop.example/", std::move(body), std::nullopt, status};
}

TEST(BrandScrapeText, PageExcerpts) {
  EXPECT_EQ(page_excerpt(page_of("<p>Just A Moment...</p> checking by CloudFlare")), "");
  EXPECT_EQ(page_excerpt(page_of("<p>Just a moment</p>")), "Just a moment");
  // Tags go, but script text stays, and a lone ">" is dropped: "1 > 0" becomes "1 0". Runs of
  // white space shrink to one blank, and entities such as &amp; are left as they are.
  EXPECT_EQ(page_excerpt(page_of("<html><script>var a = 1 > 0;</script><p> Linen\n\t shirts&amp;more </p>")),
            "var a = 1 0; Linen shirts&amp;more");
  EXPECT_EQ(page_excerpt(page_of("gone", 404)), "");
  EXPECT_EQ(page_excerpt(page_of(" \n ")), "");

  // 20,000 bytes of text: the scan stops past 12,000 copied bytes and the excerpt is cut at the
  // last character boundary at or below 6,000 bytes.
  std::string body = "<p>";
  while (body.size() < 20'000) body += "ab é€ ";
  // Each round of the loop adds 9 bytes. 6,000 is 666 rounds and 6 bytes, which falls inside the
  // three-byte "€", so the cut moves back to 5,999. The bounds below allow for a step back of up
  // to three bytes.
  const std::string excerpt = page_excerpt(page_of(body));
  EXPECT_LE(excerpt.size(), 6'000u);
  EXPECT_GT(excerpt.size(), 5'996u);
  EXPECT_TRUE(text::is_valid_utf8(excerpt));
  EXPECT_TRUE(body.substr(3).starts_with(excerpt));

  // Text after 12,000 copied bytes is not reached even when the excerpt would have room.
  std::string spaced = std::string(12'001, ' ') + "late";
  // The 12,001 blanks count towards the scan limit although they leave nothing in the result, so
  // the scan ends before "late".
  EXPECT_EQ(page_excerpt(page_of("x" + spaced)), "x");
}

TEST(BrandScrapeText, AttributeValues) {
  struct Case {
    const char* tag;
    std::optional<std::string> value;
  };
  // The name needs a blank before it, and "=" with a quote straight after it: a tab, an unquoted
  // value, blanks round "=" or a missing closing quote give none. The blank is what keeps
  // data-content from matching. The name is matched in any case and the value keeps its own. An
  // empty quoted value is an empty text, not none.
  const Case cases[] = {
      {R"(meta property="og:image" content="https://cdn.example/A.png")", "https://cdn.example/A.png"},
      {R"(meta CONTENT='/Img.JPG')", "/Img.JPG"},
      {"meta content=/img.png", std::nullopt},
      {R"(meta content="/img.png)", std::nullopt},
      {"meta\tcontent=\"/img.png\"", std::nullopt},
      {R"(meta content = "/img.png")", std::nullopt},
      {R"(meta content="")", ""},
      {R"(meta data-content="x" content="y")", "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(find_attr_value(c.tag, "content"), c.value);
  }
}

TEST(BrandScrapeText, TheSitesPicture) {
  struct Case {
    const char* name;
    const char* html;
    std::optional<std::string> image;
  };
  // An og:image tag beats a twitter one wherever it stands. One with an empty content ends the
  // search with none, while one without the attribute is passed over, so the two cases must not be
  // merged. The name is not matched to its end, so og:image:width gives its "1200".
  const Case cases[] = {
      {"og:image wins", R"(<meta name="twitter:image" content="/t.png"><META property="og:image" content="/OG.png">)",
       "/OG.png"},
      {"an empty og:image ends the search",
       R"(<link rel="apple-touch-icon" href="/i.png"><meta name="twitter:image" content="/t.png"><meta property="og:image" content="">)",
       std::nullopt},
      {"an og:image:width tag counts as og:image",
       R"(<meta property="og:image:width" content="1200"><meta property="og:image" content="/late.png">)", "1200"},
      {"an og:image without content is passed over",
       R"(<meta property="og:image"><meta name="twitter:image" content="/t.png">)", "/t.png"},
      {"the first twitter image", R"(<meta name="twitter:image" content="/t1.png"><meta name="twitter:image" content="/t2.png">)",
       "/t1.png"},
      {"icon only", R"(<link rel="apple-touch-icon" sizes="180x180" href="/icon.png">)", "/icon.png"},
      {"nothing", "<html><head><title>x</title></head></html>", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_meta_image(c.html), c.image);
  }
}

TEST(BrandScrapeText, ProductLinks) {
  // Kept are anchors on the same site whose path holds a part like /products, /collections or
  // /shop, in any case; /blog/shop-the-look passes for its "/shop". A query does not count, so
  // /journal?tag=/shop is left out, and "<abbr" must not be taken for "<a".
  const std::string html =
      R"(<A HREF="/Products/Linen-Shirt?v=1">Shirt</A>)"
      R"(<a href="/blog/shop-the-look">post</a>)"
      R"(<a href="#top">top</a><a href="MAILTO:hi@shop.example">mail</a><a href="tel:123">t</a>)"
      R"x(<a href="javascript:void(0)">js</a><a href="https://other.example/products/x">elsewhere</a>)x"
      R"(<a href="/about">about</a><abbr href="/products/abbr">no anchor</abbr>)"
      R"(<a class="x" href='collections/summer#grid'>summer</a><a href="https://shop.example/Products/Linen-Shirt?v=1">again</a>)"
      R"(<a href="/journal?tag=/shop">query only</a><a href="">empty</a>)";
  // The relative and the absolute form of the linen shirt give one address after resolving, so it
  // appears once, at its first place. Query, fragment and letter case stay.
  EXPECT_EQ(parse_product_links("https://shop.example/shop/", html),
            (Strings{"https://shop.example/Products/Linen-Shirt?v=1", "https://shop.example/blog/shop-the-look",
                     "https://shop.example/collections/summer#grid"}));

  std::string many;
  for (int i = 0; i < 40; ++i) many += "<a href=\"/products/p" + std::to_string(i) + "\">p</a>";
  const Strings links = parse_product_links("https://shop.example", many);
  ASSERT_EQ(links.size(), 30u);
  EXPECT_EQ(links.front(), "https://shop.example/products/p0");
  EXPECT_EQ(links.back(), "https://shop.example/products/p29");
}

TEST(BrandScrapeText, CatalogueTitlesAndNotes) {
  EXPECT_TRUE(parse_shopify_products("<html>not json</html>").empty());
  EXPECT_TRUE(parse_shopify_products(R"({"collections": [{"title": "a"}]})").empty());
  EXPECT_TRUE(parse_shopify_products(R"({"products": {"title": "a"}})").empty());
  // Titles are trimmed, and blank ones, non-strings and entries that are no object are skipped.
  // Repeats stay at this level; the crawl removes them when it joins the catalogues.
  EXPECT_EQ(parse_shopify_products(R"({"products": [{"title": " Linen "}, {"title": "  "}, {"title": 5}, "x",
                                                    {"title": "Wool"}, {"title": "Linen"}]})"),
            (Strings{"Linen", "Wool", "Linen"}));
  std::string fifty = R"({"products": [)";
  for (int i = 0; i < 50; ++i) fifty += (i ? "," : "") + std::string(R"({"title": "t)") + std::to_string(i) + "\"}";
  fifty += "]}";
  const Strings titles = parse_shopify_products(fifty);
  ASSERT_EQ(titles.size(), 40u);
  EXPECT_EQ(titles.back(), "t39");

  std::vector<web::Page> pages;
  pages.push_back(page_of("<p>fine</p>"));
  pages.push_back(web::Page{"https://a.example/", "", std::nullopt, 200});  // blank, no error
  for (int i = 0; i < 10; ++i) pages.push_back(web::Page{"https://a.example/" + std::to_string(i), "", "HTTP 503", 503});
  const Strings notes = scrape_notes(pages);
  // The first two pages have no error and give no note, so the failing ones alone fill the limit
  // of 8, starting with address 0.
  ASSERT_EQ(notes.size(), 8u);
  EXPECT_EQ(notes.front(), "https://a.example/0 → HTTP 503");
}

// A fake shop on 127.0.0.1 reached under the host names northwind.test and www.northwind.test,
// answering by host and path; the crawl's back-off waits run on a fake clock that moves only
// while one of them waits.
class SiteScrapeTest : public ::testing::Test {
 protected:
  SiteScrapeTest() {
    clock_ = std::make_shared<FakeClock>(SystemTime{} + std::chrono::hours(24 * 365 * 50));
    previous_ = set_clock(clock_);
    server_.set_fallback([this](const test::RecordedRequest& r) {
      const std::string host = r.header("Host");
      // Key of a route: the plain host's home page is "/", the www form's is "www/". A route that
      // was not set answers 404.
      const std::string key = (host.starts_with("www.") ? "www" : "") + r.path;
      std::lock_guard lock(mu_);
      const auto it = routes_.find(key);
      return it == routes_.end() ? FakeResponse::text(404, "not here") : it->second;
    });
  }
  ~SiteScrapeTest() override {
    // Stopping the server first means that no handler can still be using the routes or the mutex
    // while the fixture is taken down.
    server_.stop();
    set_clock(previous_);
  }

  void route(const std::string& key, FakeResponse response) {
    std::lock_guard lock(mu_);
    routes_[key] = std::move(response);
  }
  std::string site(bool www = false) const {
    return std::string("http://") + (www ? "www." : "") + "northwind.test:" + std::to_string(server_.port());
  }
  static web::AddressPolicy loopback_policy(bool admit_loopback) {
    const auto loopback = web::parse_ip_literal("127.0.0.1").value();
    return web::AddressPolicy{
        [loopback, admit_loopback](const web::IpAddress& a) {
          return web::public_ip(a) || (admit_loopback && a == loopback);
        },
        [loopback](const std::string& host, std::uint16_t, const CancelToken&) -> web::ResolveResult {
          if (host == "northwind.test" || host == "www.northwind.test") return std::vector{loopback};
          return std::unexpected(std::string("Name or service not known"));
        }};
  }

  SiteScrape scrape(const std::string& website, const CancelToken& cancel = CancelToken::never(),
                    bool admit_loopback = true) {
    const web::AddressPolicy policy = loopback_policy(admit_loopback);
    // The crawl blocks in its back-off waits, so it runs on a thread of its own while this one
    // moves the clock. std::launch::async is needed: a deferred task would never report ready and
    // the loop would not end. The captures by reference hold because the function returns after
    // get().
    auto result = std::async(std::launch::async, [&] { return scrape_website(website, cancel, policy); });
    while (result.wait_for(1ms) != std::future_status::ready) {
      // Time moves one second a round and only while a wait is active, so requests in progress do
      // not use up fake time.
      if (clock_waits_active() > 0) {
        clock_->advance(1s);
        clock_moved();
      }
    }
    return result.get();
  }

  std::size_t requests_for(const std::string& host, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests())
      if (r.path == path && r.header("Host").starts_with(host + ":")) ++n;
    return n;
  }

  static Strings urls(const SiteScrape& s) {
    Strings out;
    for (const web::Page& p : s.pages) out.push_back(p.url);
    return out;
  }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Clock> previous_;
  std::mutex mu_;
  std::map<std::string, FakeResponse> routes_;
  FakeHttpServer server_;
};

TEST_F(SiteScrapeTest, AFullSiteGivesItsPagesLinksAndTitlesInOrder) {
  route("/", FakeResponse::text(200, R"(<a href="/products/linen">Linen</a><a href="/blog">blog</a>)"
                                     R"(<a href="http://elsewhere.test/products/x">x</a>)"));
  route("/products.json", FakeResponse::text(200, R"({"products": [{"title": "Linen"}, {"title": "Wool"}]})"));
  route("/collections.json", FakeResponse::text(200, R"({"products": [{"title": "Wool"}, {"title": "Silk"}]})"));
  route("/about", FakeResponse::text(200, R"(<a href="/products/linen">again</a><a href="shop/gift">gift</a>)"));
  route("/collections", FakeResponse::text(200, R"(<a href="/collections/summer">summer</a>)"));
  route("/shop", FakeResponse::text(200, "no links here"));

  const SiteScrape s = scrape(site());
  EXPECT_EQ(urls(s), (Strings{site() + "/", site() + "/products.json", site() + "/collections.json",
                              site() + "/about", site() + "/collections", site() + "/shop"}));
  // The linen link comes from the home page and is not repeated by /about, whose relative
  // "shop/gift" resolves against the origin; /collections adds summer. The blog and the other host
  // give nothing.
  EXPECT_EQ(s.product_links,
            (Strings{site() + "/products/linen", site() + "/shop/gift", site() + "/collections/summer"}));
  EXPECT_EQ(s.catalog_titles, (Strings{"Linen", "Wool", "Silk"}));
  EXPECT_TRUE(scrape_notes(s.pages).empty());
  // Six requests for six pages: the www form is not tried when the typed home page answers.
  EXPECT_EQ(server_.requests().size(), 6u);
}

TEST_F(SiteScrapeTest, TheWwwFormAnswersWhenTheHomePageFails) {
  route("/", FakeResponse::text(503, "busy"));
  route("www/", FakeResponse::text(200, R"(<a href="/shop/bags">bags</a>)"));
  const SiteScrape s = scrape(site());
  ASSERT_GE(s.pages.size(), 2u);
  EXPECT_EQ(s.pages[0].url, site(true) + "/");
  EXPECT_EQ(s.pages[1].url, site() + "/");
  EXPECT_EQ(s.pages[1].error, "HTTP 503");
  EXPECT_EQ(s.product_links, Strings{site(true) + "/shop/bags"});
  // The further pages are the typed site's own.
  EXPECT_EQ(s.pages[2].url, site() + "/products.json");
  // A 503 allows three attempts; the request to the www form is not in this count.
  EXPECT_EQ(requests_for("northwind.test", "/"), 3u);
}

TEST_F(SiteScrapeTest, EachAnswerIsTriedAsOftenAsItsKindAllows) {
  struct Case {
    const char* name;
    FakeResponse home;
    std::size_t attempts;
    std::optional<std::string> error;
  };
  // A 404 and a body over the limit are final after one attempt, while 429, 503 and an empty 200
  // are tried three times. The large body is one byte over 4 MiB, which is 4,194,304 bytes.
  const Case cases[] = {
      {"404", FakeResponse::text(404, "gone"), 1, "HTTP 404"},
      {"429", FakeResponse::text(429, "slow down"), 3, "HTTP 429"},
      {"503", FakeResponse::text(503, "busy"), 3, "HTTP 503"},
      {"200 with an empty body", FakeResponse::text(200, ""), 3, std::nullopt},
      {"a body over 4 MiB", FakeResponse::text(200, std::string(web::kPageBodyCap + 1, 'x')), 1,
       "page body refused: response exceeded 4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    route("/", c.home);
    // The server's request log grows over the rows, so each row counts from where the last one
    // ended.
    const std::size_t before = requests_for("northwind.test", "/");
    const SiteScrape s = scrape(site());
    EXPECT_EQ(requests_for("northwind.test", "/") - before, c.attempts);
    // The www form (404 on this fake) comes first only when it answered: it did not.
    ASSERT_FALSE(s.pages.empty());
    const web::Page& home = s.pages.front();
    EXPECT_EQ(home.url, site() + "/");
    EXPECT_EQ(home.status, c.home.status);
    EXPECT_EQ(home.error, c.error);
    // The empty 200 has no error, so usable() must look at more than the error field.
    EXPECT_FALSE(home.usable());
  }
}

TEST_F(SiteScrapeTest, UnderThePublicRulesNothingReachesALocalSite) {
  route("/", FakeResponse::text(200, "<p>local</p>"));
  const SiteScrape s = scrape(site(), CancelToken::never(), /*admit_loopback=*/false);
  // A page that no answer came for carries the address as it was asked for.
  const std::string refusal = " → remote host northwind.test resolves to non-public address 127.0.0.1";
  EXPECT_EQ(scrape_notes(s.pages),
            (Strings{site() + refusal, site() + "/products.json" + refusal,
                     site() + "/collections.json" + refusal, site() + "/about" + refusal,
                     site() + "/collections" + refusal, site() + "/shop" + refusal}));
  EXPECT_EQ(s.pages.size(), 6u);  // the refused www form is dropped
  EXPECT_TRUE(s.product_links.empty());
  EXPECT_TRUE(s.catalog_titles.empty());
  // The refusal comes before a connection is made, so the server sees nothing.
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(SiteScrapeTest, ACancelInTheSecondFetchEndsTheCrawl) {
  route("/", FakeResponse::text(200, R"(<a href="/products/a">a</a>)"));
  FakeResponse stalled = FakeResponse::text(200, R"({"products": []})");
  // The second answer never starts, so the crawl is still inside that fetch when the cancel
  // arrives.
  stalled.stall_before_headers = test::kForever;
  route("/products.json", stalled);
  CancelSource source;
  std::thread canceller([&] {
    if (server_.wait_for_requests(2, 60s)) source.cancel();
  });
  const SiteScrape s = scrape(site(), source.token());
  canceller.join();
  // The page broken off by the cancel is left out and what was gathered before it is kept; the
  // request count below shows that neither a retry nor a further page follows.
  EXPECT_EQ(urls(s), Strings{site() + "/"});
  EXPECT_EQ(s.product_links, Strings{site() + "/products/a"});
  EXPECT_EQ(server_.requests().size(), 2u);
}

}  // namespace
}  // namespace zorv::brand_analyzer
