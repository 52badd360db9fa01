// Reads a failure text from the back end (an HTTP library's message, a vendor's status and body, a
// WebSocket client's error) and names its common transport cause in Chinese with the next step to
// take. Pure: the text in, the explanation out; null when the cause is none of the known ones, so
// the caller shows the text as it is.

export type ErrorCause =
  | "proxy"
  | "unauthorized"
  | "forbidden"
  | "not_found"
  | "rate_limited"
  | "server"
  | "tls"
  | "timeout"
  | "unknown_host"
  | "refused";

export interface ErrorExplanation {
  cause: ErrorCause;
  /** What happened, short ("无法连接到 127.0.0.1:9（连接被拒绝）"). */
  explanation: string;
  /** What to check or do next. */
  next: string;
}

/** The explanation and the next step as one line. */
export const explanationLine = (e: ErrorExplanation) => `${e.explanation}：${e.next}`;

// Only the proxy's own words: "proxy" alone may be part of a service's address.
const PROXY = [
  /Could not resolve proxy/i,
  /from proxy/i,
  /Proxy CONNECT/i,
  /proxy (?:scheme|syntax|handshake)/i,
  /CONNECT tunnel failed/i,
  /SOCKS[45]?\b/,
  /代理(?:配置无效|连接失败|服务器|地址)/,
];
const TLS = [/SSL/, /TLS/, /certificate/i, /handshake failure/i, /wrong version number/i, /证书/];
const TIMEOUT = [/timed? ?out/i, /Timeout was reached/i, /deadline/i, /超时/];
const UNKNOWN_HOST = [
  /Could not resolve host/i,
  /Host not found/i,
  /Name or service not known/i,
  /Temporary failure in name resolution/i,
  /No address associated with hostname/i,
  /getaddrinfo/i,
  /ENOTFOUND/,
  /无法解析/,
];
const REFUSED = [/Couldn't connect to server/i, /Connection refused/i, /ECONNREFUSED/, /Failed to connect to/i, /连接被拒绝/];
const UNREACHABLE = [/unreachable/i, /No route to host/i];

// Where an HTTP status shows in the texts the back end writes: "HTTP 401", "HTTP/1.1 503",
// "返回 HTTP 429", "HTTP 探测返回 404", "API 返回错误 (401 Unauthorized)", a JSON body's status,
// and libcurl's "The requested URL returned error: 404".
const STATUS = [
  /\bHTTP(?:\/[\d.]+)?\s*(?:状态码?)?\s*[:：]?\s*(\d{3})(?!\d)/i,
  /返回\s*(?:HTTP\s*)?(\d{3})(?!\d)/,
  /\((\d{3})(?:\s+[A-Z][A-Za-z' -]*)?\)/,
  /returned error:\s*(\d{3})(?!\d)/i,
  /\bstatus(?:[_ ]?code)?["']?\s*[:=]\s*["']?(\d{3})(?!\d)/i,
  /"code"\s*:\s*"?([45]\d\d)(?![\d.])/,
];

function httpStatus(text: string): number | null {
  for (const re of STATUS) {
    const m = re.exec(text);
    if (!m) continue;
    const n = Number(m[1]);
    if (n >= 400 && n <= 599) return n;
  }
  return null;
}

/**
 * The host (and port) the text names: libcurl's "Failed to connect to H port P", the WebSocket
 * client's "连接 H:P 失败", a name that did not resolve, else an address in the text.
 */
function target(text: string): string | null {
  const connect = /Failed to connect to (\S+?) port (\d+)/i.exec(text);
  if (connect) return `${connect[1]}:${connect[2]}`;
  const ours = /连接\s*([\w.\-[\]:]+:\d+)\s*失败/.exec(text);
  if (ours) return ours[1];
  const resolve = /Could not resolve (?:host|proxy):\s*([^\s;,，）)]+)/i.exec(text);
  if (resolve) return resolve[1];
  const url = /\b(?:https?|wss?):\/\/([^/\s"'<>，。；）)]+)/i.exec(text);
  if (url) return url[1].replace(/^[^@]*@/, "");
  return null;
}

const any = (res: readonly RegExp[], text: string) => res.some((re) => re.test(text));

function ofStatus(status: number): ErrorExplanation | null {
  const code = `HTTP ${status}`;
  if (status === 401)
    return { cause: "unauthorized", explanation: `服务拒绝了认证（${code}）`, next: "请检查 API Key 或密钥是否填写正确、是否已过期" };
  if (status === 403)
    return { cause: "forbidden", explanation: `服务拒绝访问（${code}）`, next: "请检查账号权限、密钥的可用范围或服务所在地区的限制" };
  if (status === 404)
    return { cause: "not_found", explanation: `服务地址或资源不存在（${code}）`, next: "请检查服务地址（Base URL）、接口路径和模型 ID" };
  if (status === 407)
    return { cause: "proxy", explanation: `网络代理要求认证（${code}）`, next: "请在网络代理设置中检查代理的用户名和密码" };
  if (status === 429)
    return { cause: "rate_limited", explanation: `请求过于频繁或额度已用尽（${code}）`, next: "请稍后重试，或检查账户余额与限流设置" };
  if (status >= 500)
    return { cause: "server", explanation: `服务端出错（${code}）`, next: "服务暂时不可用，请稍后重试；持续出现时请联系服务提供方" };
  return null;
}

export function explainError(raw: string | null | undefined): ErrorExplanation | null {
  const text = (raw ?? "").trim();
  if (!text) return null;
  const where = target(text);

  // A failing proxy comes first: through a proxy, libcurl reports its refusal or the proxy's own
  // HTTP status in words that would otherwise read as the service's.
  if (any(PROXY, text)) {
    const status = /\b(?:HTTP code|response)\s*(\d{3})\b/i.exec(text);
    if (status && status[1] === "407") return ofStatus(407);
    return {
      cause: "proxy",
      explanation: where ? `网络代理 ${where} 连接失败` : "网络代理连接失败",
      next: "请在网络代理设置中检查代理地址、端口和认证，或暂时关闭代理后重试",
    };
  }
  // A status means the service was reached; the words around it ("Gateway Timeout") are its reason.
  const status = httpStatus(text);
  if (status !== null) {
    const byStatus = ofStatus(status);
    if (byStatus) return byStatus;
  }
  if (any(TLS, text))
    return {
      cause: "tls",
      explanation: where ? `与 ${where} 建立安全连接（TLS）失败` : "建立安全连接（TLS）失败",
      next: "请检查地址的协议（http/https）与端口、系统时间和证书，或代理是否拦截了 HTTPS",
    };
  if (any(TIMEOUT, text))
    return {
      cause: "timeout",
      explanation: where ? `连接 ${where} 超时` : "请求超时（服务长时间没有响应）",
      next: "请检查网络是否通畅、服务是否可达，需要时配置网络代理后重试",
    };
  if (any(UNKNOWN_HOST, text))
    return {
      cause: "unknown_host",
      explanation: where ? `找不到主机 ${where}（域名无法解析）` : "找不到服务主机（域名无法解析）",
      next: "请检查服务地址是否拼写正确，以及 DNS 和网络连接",
    };
  if (any(REFUSED, text) || any(UNREACHABLE, text)) {
    const why = any(UNREACHABLE, text) ? "网络不可达" : "连接被拒绝";
    return {
      cause: "refused",
      explanation: where ? `无法连接到 ${where}（${why}）` : `无法连接到服务（${why}）`,
      next: "请检查服务地址、端口或网络代理设置",
    };
  }
  return null;
}
