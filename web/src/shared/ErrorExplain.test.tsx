import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installBridge } from "../test/fake_bridge";
import { ErrorExplain } from "./ErrorExplain";

describe("an explained failure", () => {
  it("a known cause shows its explanation, the full text folded and copyable", async () => {
    const bridge = installBridge();
    const detail = "请求模型失败\nFailed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server";
    const { container } = render(<ErrorExplain detail={detail} shown="发送失败，未获取到模型回复。" />);
    expect(screen.getByText("无法连接到 127.0.0.1:9（连接被拒绝）：请检查服务地址、端口或网络代理设置")).toBeTruthy();
    // The English text is not in view until the fold is opened.
    const fold = container.querySelector("details")!;
    expect(fold.open).toBe(false);
    expect(fold.querySelector("summary")!.textContent).toBe("错误详情");
    expect(fold.querySelector("pre")!.textContent).toBe(detail);
    fireEvent.click(screen.getByRole("button", { name: "复制详情" }));
    expect(await screen.findByRole("button", { name: "已复制" })).toBeTruthy();
    expect(bridge.invoke).toHaveBeenCalledWith("write_clipboard_text_cmd", { text: detail });
  });

  it.each([
    // detail, the line in view, whether a fold is offered
    ["缺少认证字段: api_key", "错误详情：缺少认证字段: api_key", false],
    ["读取配置失败\n第二行", "错误详情：读取配置失败", true],
    ["x".repeat(300), `错误详情：${"x".repeat(160)}…`, true],
  ])("an unknown cause shows its first line: %j", (detail, line, folded) => {
    const { container } = render(<ErrorExplain detail={detail} linePrefix="错误详情：" />);
    expect(container.querySelector(".error-explain-cause")!.textContent).toBe(line);
    expect(container.querySelector("details") !== null).toBe(folded);
  });

  it("a detail that only repeats the shown text, or none, shows nothing", () => {
    const { container } = render(
      <>
        <ErrorExplain detail="发送失败，未获取到模型回复。" shown="发送失败，未获取到模型回复。" />
        <ErrorExplain detail="  " />
      </>,
    );
    expect(container.textContent).toBe("");
  });
});
