import { describe, expect, it } from "vitest";
import { explainError, explanationLine } from "./error_explain";

describe("explaining a failure text", () => {
  it.each([
    // libcurl's own texts, as the error buffer holds them
    ["Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server", "refused", "无法连接到 127.0.0.1:9（连接被拒绝）：请检查服务地址、端口或网络代理设置"],
    ["Failed to connect to 10.1.2.3 port 443 after 3 ms: No route to host", "refused", "无法连接到 10.1.2.3:443（网络不可达）：请检查服务地址、端口或网络代理设置"],
    ["Could not resolve host: api.nosuch.invalid", "unknown_host", "找不到主机 api.nosuch.invalid（域名无法解析）：请检查服务地址是否拼写正确，以及 DNS 和网络连接"],
    ["Connection timed out after 10001 milliseconds", "timeout", null],
    ["Operation timed out after 30000 milliseconds with 0 bytes received", "timeout", null],
    ["Resolving timed out after 5000 milliseconds", "timeout", null],
    ["SSL certificate problem: self-signed certificate", "tls", null],
    ["OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to api.example.com:443 ", "tls", null],
    ["error:0A00010B:SSL routines::wrong version number", "tls", null],
    ["Could not resolve proxy: proxy.corp.invalid", "proxy", "网络代理 proxy.corp.invalid 连接失败：请在网络代理设置中检查代理地址、端口和认证，或暂时关闭代理后重试"],
    ["CONNECT tunnel failed, response 502", "proxy", null],
    ["Received HTTP code 407 from proxy after CONNECT", "proxy", "网络代理要求认证（HTTP 407）：请在网络代理设置中检查代理的用户名和密码"],
    ["The requested URL returned error: 404", "not_found", null],
    // the WebSocket client's (Asio) texts
    ["Host not found (authoritative)", "unknown_host", "找不到服务主机（域名无法解析）：请检查服务地址是否拼写正确，以及 DNS 和网络连接"],
    ["WebSocket 连接失败: 连接 127.0.0.1:9 失败: Connection refused", "refused", "无法连接到 127.0.0.1:9（连接被拒绝）：请检查服务地址、端口或网络代理设置"],
    ["Connection refused", "refused", "无法连接到服务（连接被拒绝）：请检查服务地址、端口或网络代理设置"],
    ["The socket was closed due to a timeout", "timeout", null],
    // statuses in the texts the back end writes, bodies included
    ['OpenAI API 返回错误 (401 Unauthorized): {"error":{"message":"Incorrect API key provided: sk-***"}}', "unauthorized", "服务拒绝了认证（HTTP 401）：请检查 API Key 或密钥是否填写正确、是否已过期"],
    ['Anthropic API 返回错误 (429 Too Many Requests): {"type":"error"}', "rate_limited", null],
    ["OpenAI API 返回错误 (504 Gateway Timeout): upstream", "server", "服务端出错（HTTP 504）：服务暂时不可用，请稍后重试；持续出现时请联系服务提供方"],
    ["飞书返回 HTTP 403，无法获取 WebSocket 地址", "forbidden", null],
    ["HTTP 探测返回 404", "not_found", null],
    ["服务器拒绝 WebSocket 升级：HTTP 401", "unauthorized", null],
    ['{"error":{"code":401,"message":"invalid token"}}', "unauthorized", null],
    ['{"status":503,"msg":"busy"}', "server", null],
    // a service address with "proxy" in its name is not the network proxy
    ["OpenAI API 返回错误 (401 Unauthorized): see https://my-proxy.example.com/docs", "unauthorized", null],
  ] as const)("%s", (text, cause, line) => {
    const e = explainError(text);
    expect(e?.cause).toBe(cause);
    if (line !== null) expect(explanationLine(e!)).toBe(line);
  });

  it.each([
    [""],
    [null],
    ["缺少认证字段: api_key"],
    ['OpenAI API 返回错误 (400 Bad Request): {"error":"bad model"}'],
    ["远程处理已切换到代理工作模式"],
    ["耗时（500 ms）后结束"],
  ])("%j has no known cause", (text) => {
    expect(explainError(text)).toBeNull();
  });
});
