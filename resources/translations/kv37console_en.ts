<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>BusTile</name>
    <message>
        <source>等待读取</source>
        <translation>Waiting</translation>
    </message>
    <message>
        <source>正常</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>应答迟缓</source>
        <translation>Slow</translation>
    </message>
    <message>
        <source>无应答</source>
        <translation>No answer</translation>
    </message>
    <message>
        <source>异常应答</source>
        <translation>Exception</translation>
    </message>
    <message>
        <source>传感器故障</source>
        <translation>Sensor fault</translation>
    </message>
    <message>
        <source>应答错误</source>
        <translation>Bad reply</translation>
    </message>
    <message>
        <source>单击: 温度曲线；右键: 在主窗口中配置</source>
        <translation>Click: temperature trend; right-click: configure in main window</translation>
    </message>
    <message>
        <source>站 %1  ID %2</source>
        <translation>Addr %1  ID %2</translation>
    </message>
    <message>
        <source>CH1 %1
CH2 %2
模块 %3</source>
        <translation>CH1 %1
CH2 %2
Module %3</translation>
    </message>
    <message>
        <source>读取 %1 次，正常 %2，无应答 %3，错误 %4，迟缓 %5%6
单击: 温度曲线；右键: 在主窗口中配置</source>
        <translation>Read %1 times: good %2, no answer %3, bad %4, slow %5%6
Click: temperature trend; right-click: configure in main window</translation>
    </message>
    <message>
        <source>%1 秒前</source>
        <translation>%1 s ago</translation>
    </message>
    <message>
        <source>温度曲线</source>
        <translation>Temperature trend</translation>
    </message>
    <message>
        <source>在主窗口中配置</source>
        <translation>Configure in main window</translation>
    </message>
    <message>
        <source>读取 %1 次，正常 %2，无应答 %3，错误 %4，迟缓 %5%6
单击: 温度曲线</source>
        <translation>Read %1 times: good %2, no answer %3, bad %4, slow %5%6
Click: temperature trend</translation>
    </message>
    <message>
        <source>单击: 温度曲线</source>
        <translation>Click: temperature trend</translation>
    </message>
</context>
<context>
    <name>BusWorker</name>
    <message>
        <source>监测已停止。</source>
        <translation>Monitoring stopped.</translation>
    </message>
    <message>
        <source>串口已断开，监测已停止。</source>
        <translation>Port disconnected, monitoring stopped.</translation>
    </message>
</context>
<context>
    <name>Commands</name>
    <message>
        <source>请先选择</source>
        <translation>Make a selection first</translation>
    </message>
    <message>
        <source>请先选择通道</source>
        <translation>Select a channel first</translation>
    </message>
    <message>
        <source>请先输入正确的数据值</source>
        <translation>Enter a valid value first</translation>
    </message>
    <message>
        <source>错误</source>
        <translation>Error</translation>
    </message>
</context>
<context>
    <name>Controls</name>
    <message>
        <source>读取</source>
        <translation>Read</translation>
    </message>
    <message>
        <source>读取所有</source>
        <translation>Read all</translation>
    </message>
    <message>
        <source>设置</source>
        <translation>Set</translation>
    </message>
    <message>
        <source>DAC上限设置</source>
        <translation>Set DAC max</translation>
    </message>
    <message>
        <source>DAC下限设置</source>
        <translation>Set DAC min</translation>
    </message>
    <message>
        <source>DAC输出值设置</source>
        <translation>Set DAC output</translation>
    </message>
    <message>
        <source>DAC满量程修正</source>
        <translation>Span trim</translation>
    </message>
    <message>
        <source>设置输出模式</source>
        <translation>Set mode</translation>
    </message>
    <message>
        <source>进入调试模式</source>
        <translation>Enter debug</translation>
    </message>
    <message>
        <source>退出调试模式</source>
        <translation>Exit debug</translation>
    </message>
    <message>
        <source>Reset</source>
        <translation>Reset</translation>
    </message>
    <message>
        <source>设置所有</source>
        <translation>Set all</translation>
    </message>
    <message>
        <source>传感器探测到的温度</source>
        <translation>Temperature measured by the sensor</translation>
    </message>
    <message>
        <source>设置范围为(-12.8~12.7)</source>
        <translation>Range (-12.8~12.7)</translation>
    </message>
    <message>
        <source>KV37 调试软件</source>
        <translation>KV37 Debug Tool</translation>
    </message>
    <message>
        <source>通迅口</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>打开</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>自动查找</source>
        <translation>Search</translation>
    </message>
    <message>
        <source>请先关闭串口</source>
        <translation>Close the port first</translation>
    </message>
    <message>
        <source>在模块上电2秒内发送指令可进行波特率，校验，停止位，站地址复位成9600，8 N 1 1</source>
        <translation>Send within 2 s of powering the module to reset baud rate, parity, stop bits and address to 9600, 8 N 1 1</translation>
    </message>
    <message>
        <source>实时温度(℃)</source>
        <translation>Temperature (℃)</translation>
    </message>
    <message>
        <source>偏移值设置</source>
        <translation>Offset</translation>
    </message>
    <message>
        <source>传感器类型设置</source>
        <translation>Sensor type</translation>
    </message>
    <message>
        <source>请选择</source>
        <translation>Select</translation>
    </message>
    <message>
        <source>根据不同模块选择类型</source>
        <translation>Select the type that fits the module</translation>
    </message>
    <message>
        <source>模拟量输出设置</source>
        <translation>Analog output</translation>
    </message>
    <message>
        <source>通道选择</source>
        <translation>Channel</translation>
    </message>
    <message>
        <source>模块温度</source>
        <translation>Module temperature</translation>
    </message>
    <message>
        <source>模块内部自身的温度，也是热电偶冷端温度</source>
        <translation>Temperature inside the module, also the thermocouple cold junction temperature</translation>
    </message>
    <message>
        <source>CLR</source>
        <translation>CLR</translation>
    </message>
    <message>
        <source>连续监测</source>
        <translation>Monitor</translation>
    </message>
    <message>
        <source>连续读取温度、曲线和记录 (F2)</source>
        <translation>Read temperatures continuously, with chart and record (F2)</translation>
    </message>
    <message>
        <source>多模块监测</source>
        <translation>Bus monitor</translation>
    </message>
    <message>
        <source>同时监测一条总线上的所有模块 (F4)</source>
        <translation>Monitor all modules on a bus at once (F4)</translation>
    </message>
    <message>
        <source>通讯诊断</source>
        <translation>Diagnostics</translation>
    </message>
    <message>
        <source>查找模块不应答的原因，恢复通讯参数 (F3)</source>
        <translation>Find why the module does not answer, restore line settings (F3)</translation>
    </message>
    <message>
        <source>硬件随机编号</source>
        <translation>Hardware random ID</translation>
    </message>
    <message>
        <source>地址</source>
        <translation>Address</translation>
    </message>
    <message>
        <source>需要配置的设备的站地址</source>
        <translation>Station address of the device to configure</translation>
    </message>
    <message>
        <source>校验</source>
        <translation>Parity</translation>
    </message>
    <message>
        <source>停止位</source>
        <translation>Stop bits</translation>
    </message>
    <message>
        <source>PC端不支持1.5，可使用2.0停止位测试</source>
        <translation>The PC does not support 1.5; test with 2.0 stop bits</translation>
    </message>
    <message>
        <source>波特率</source>
        <translation>Baud rate</translation>
    </message>
    <message>
        <source>PC端不支持43000</source>
        <translation>The PC does not support 43000</translation>
    </message>
    <message>
        <source>站地址设置</source>
        <translation>Station address</translation>
    </message>
    <message>
        <source>校准与检验</source>
        <translation>Calibration</translation>
    </message>
    <message>
        <source>对照参考温度检验和调整多个模块，生成证书 (F5)</source>
        <translation>Check and adjust modules against a reference temperature, with certificates (F5)</translation>
    </message>
</context>
<context>
    <name>CsvRecord</name>
    <message>
        <source>磁盘空间已满</source>
        <translation>the disk is full</translation>
    </message>
    <message>
        <source>磁盘配额已用完</source>
        <translation>the disk quota is used up</translation>
    </message>
    <message>
        <source>文件超过允许的大小</source>
        <translation>the file is larger than allowed</translation>
    </message>
    <message>
        <source>磁盘读写错误</source>
        <translation>disk read/write error</translation>
    </message>
    <message>
        <source>文件系统为只读</source>
        <translation>the file system is read-only</translation>
    </message>
    <message>
        <source>没有写入权限</source>
        <translation>no permission to write</translation>
    </message>
    <message>
        <source>文件夹不存在</source>
        <translation>the folder does not exist</translation>
    </message>
</context>
<context>
    <name>Dialogs</name>
    <message>
        <source>文件已存在，是否覆盖？
%1</source>
        <translation>The file exists. Overwrite it?
%1</translation>
    </message>
</context>
<context>
    <name>DoctorTexts</name>
    <message>
        <source>奇校验</source>
        <translation>odd</translation>
    </message>
    <message>
        <source>偶校验</source>
        <translation>even</translation>
    </message>
    <message>
        <source>无校验</source>
        <translation>none</translation>
    </message>
    <message>
        <source>串口不支持</source>
        <translation>Not supported by the port</translation>
    </message>
    <message>
        <source>无应答</source>
        <translation>No answer</translation>
    </message>
    <message>
        <source>只有回显</source>
        <translation>Echo only</translation>
    </message>
    <message>
        <source>模块应答</source>
        <translation>Module answers</translation>
    </message>
    <message>
        <source>应答互相干扰</source>
        <translation>Answers collide</translation>
    </message>
    <message>
        <source>收到无法组成数据帧的字节</source>
        <translation>Bytes that form no frame</translation>
    </message>
    <message>
        <source>应答来迟</source>
        <translation>Late answer</translation>
    </message>
    <message>
        <source>站地址 %1，波特率 %2，%3，停止位 %4</source>
        <translation>address %1, baud rate %2, parity %3, stop bits %4</translation>
    </message>
    <message>
        <source>波特率</source>
        <translation>baud rate</translation>
    </message>
    <message>
        <source>校验方式</source>
        <translation>parity</translation>
    </message>
    <message>
        <source>停止位</source>
        <translation>stop bits</translation>
    </message>
    <message>
        <source>站地址</source>
        <translation>address</translation>
    </message>
    <message>
        <source>%1为 %2</source>
        <translation>%1 %2</translation>
    </message>
    <message>
        <source>，</source>
        <translation>, </translation>
    </message>
    <message>
        <source>模块%1；当前为 %2</source>
        <translation>Module uses %1; the port is set to %2</translation>
    </message>
    <message>
        <source>模块 (站地址 %1) %2；当前为 %3</source>
        <translation>Module (address %1) uses %2; the port is set to %3</translation>
    </message>
    <message>
        <source>模块应答很慢，约 %1 毫秒后才应答。</source>
        <translation> The module is slow: it answers only after about %1 ms.</translation>
    </message>
    <message>
        <source>模块应答: %1</source>
        <translation>Module answers: %1</translation>
    </message>
    <message>
        <source>模块按当前设置应答正常 (%1)，线路无故障。</source>
        <translation>The module answers normally with the current settings (%1); the line is fine.</translation>
    </message>
    <message>
        <source>%1。可按此设置打开串口。</source>
        <translation>%1. You can open the port with these settings.</translation>
    </message>
    <message>
        <source>适配器回送发出的数据 (回显)，但在任何设置下均无模块应答。请检查模块电源和 A/B 接线。</source>
        <translation>The adapter echoes what is sent, but no module answers at any setting. Check the module&apos;s power and the A/B wiring.</translation>
    </message>
    <message>
        <source>适配器回送发出的数据 (回显)，已忽略回显。</source>
        <translation>The adapter echoes what is sent; the echo was ignored.</translation>
    </message>
    <message>
        <source>适配器回送发出的数据 (回显)，已忽略回显。%1。</source>
        <translation>The adapter echoes what is sent; the echo was ignored. %1.</translation>
    </message>
    <message>
        <source>另一主站正在通讯，轮询站地址 %1。两个主站同时通讯会互相干扰。</source>
        <translation>Another master is polling on the line (address %1). Two masters on one line disturb each other.</translation>
    </message>
    <message>
        <source>另一主站正在通讯，轮询站地址 %1。两个主站同时通讯会互相干扰。%2。</source>
        <translation>Another master is polling on the line (address %1). Two masters on one line disturb each other. %2.</translation>
    </message>
    <message>
        <source>线路上有干扰: %1 个字节无法组成数据帧。</source>
        <translation>Noise on the line: %1 bytes form no frame.</translation>
    </message>
    <message>
        <source>线路上有干扰: %1 个字节无法组成数据帧。%2。</source>
        <translation>Noise on the line: %1 bytes form no frame. %2.</translation>
    </message>
    <message>
        <source>站地址 %1 (波特率 %2，%3，停止位 %4)</source>
        <translation>address %1 (baud rate %2, parity %3, stop bits %4)</translation>
    </message>
    <message>
        <source>线路上有 %1 个模块，通讯参数各不相同: %2。请按其中一个模块的参数打开串口，并选择其站地址。</source>
        <translation>%1 modules on the line, each with different settings: %2. Open the port with one module&apos;s settings and select its address.</translation>
    </message>
    <message>
        <source>；</source>
        <translation>; </translation>
    </message>
    <message>
        <source>线路上有 %1 个模块，对站地址 0 同时应答而互相干扰: 站地址 %2 (%3)。请选择一个站地址。</source>
        <translation>%1 modules on the line answer address 0 at once and collide: addresses %2 (%3). Select one address.</translation>
    </message>
    <message>
        <source>在任何设置下收到的字节都无法组成数据帧。请依次检查: A/B 线是否接反；模块波特率是否为电脑不支持的速率 (43000, 56000)；线路干扰。</source>
        <translation>At every setting the bytes received form no frame. Check in turn: the A/B wires (swapped?); a module baud rate the PC does not support (43000, 56000); noise on the line.</translation>
    </message>
    <message>
        <source>在任何设置下均无应答，线路上没有任何数据。请依次检查: 模块电源；接线 (A/B 接反、未连接)；所选串口是否正确。</source>
        <translation>No answer at any setting, and no data on the line. Check in turn: the module&apos;s power; the wiring (A/B swapped, not connected); the selected port.</translation>
    </message>
    <message>
        <source>诊断已停止。</source>
        <translation>Diagnosis stopped.</translation>
    </message>
    <message>
        <source>模块 ID: %1</source>
        <translation>Module ID: %1</translation>
    </message>
    <message>
        <source>站地址 %1: ID %2</source>
        <translation>Address %1: ID %2</translation>
    </message>
    <message>
        <source>模块内保存的设置 (重新上电后生效): 站地址 %1，波特率 %2，%3，停止位 %4</source>
        <translation>Settings stored in the module (take effect after power-up): address %1, baud rate %2, parity %3, stop bits %4</translation>
    </message>
    <message>
        <source>监听 %1 毫秒 (%2，不发送): %3</source>
        <translation>Listened %1 ms (%2, not sending): %3</translation>
    </message>
    <message>
        <source>无数据</source>
        <translation>no data</translation>
    </message>
    <message>
        <source>收到 %1 个字节</source>
        <translation>%1 bytes received</translation>
    </message>
    <message>
        <source>适配器回显: 每次发出的数据先原样返回</source>
        <translation>Adapter echo: everything sent comes back first</translation>
    </message>
    <message>
        <source>模块应答较慢，此后等待其应答 %1 毫秒</source>
        <translation>Module answers slowly; now waiting %1 ms for its answers</translation>
    </message>
    <message>
        <source>已尝试的设置 (%1): %2</source>
        <translation>Settings tried (%1): %2</translation>
    </message>
    <message>
        <source>共收到 %1 个字节，用时 %2 秒</source>
        <translation>%1 bytes received in total, in %2 s</translation>
    </message>
    <message>
        <source>监听线路 (%1，不发送)…</source>
        <translation>Listening on the line (%1, not sending)…</translation>
    </message>
    <message>
        <source>%1: 读取模块参数…</source>
        <translation>%1: reading the module&apos;s settings…</translation>
    </message>
    <message>
        <source>%1: 多个模块同时应答，逐个询问 %2 个站地址…</source>
        <translation>%1: several modules answer at once; asking %2 addresses one by one…</translation>
    </message>
    <message>
        <source>通讯参数已恢复，现为 %1 (站地址，波特率，校验，停止位)。可按 9600 打开串口。</source>
        <translation>Comm settings reset, now %1 (address, baud rate, parity, stop bits). You can open the port at 9600.</translation>
    </message>
    <message>
        <source>模块 (站地址 %1) 已应答，但无法读回其参数。</source>
        <translation>The module (address %1) answered, but its settings could not be read back.</translation>
    </message>
    <message>
        <source>模块 (站地址 %1) 已应答，但参数未恢复，现为 %2。请再试一次，并在发送期间给模块断电后重新上电。</source>
        <translation>The module (address %1) answered, but its settings were not reset; they are %2. Try again, and switch the module off and on while sending.</translation>
    </message>
    <message>
        <source>%1 秒内无模块应答。请确认在发送期间给模块断电后重新上电，并检查电源、接线和串口。</source>
        <translation>No module answered within %1 s. Make sure to switch the module off and on while sending, and check the power, the wiring and the port.</translation>
    </message>
    <message>
        <source>已取消。</source>
        <translation>Cancelled.</translation>
    </message>
</context>
<context>
    <name>Modbus</name>
    <message>
        <source>非法功能</source>
        <translation>illegal function</translation>
    </message>
    <message>
        <source>非法数据地址</source>
        <translation>illegal data address</translation>
    </message>
    <message>
        <source>非法数据值</source>
        <translation>illegal data value</translation>
    </message>
    <message>
        <source>从站设备故障</source>
        <translation>server device failure</translation>
    </message>
    <message>
        <source>已确认</source>
        <translation>acknowledge</translation>
    </message>
    <message>
        <source>从站设备忙</source>
        <translation>server device busy</translation>
    </message>
    <message>
        <source>存储奇偶校验错误</source>
        <translation>memory parity error</translation>
    </message>
    <message>
        <source>网关路径不可用</source>
        <translation>gateway path unavailable</translation>
    </message>
    <message>
        <source>网关目标设备无响应</source>
        <translation>gateway target device failed to respond</translation>
    </message>
</context>
<context>
    <name>PollScheduler</name>
    <message>
        <source>串口未打开，无法开始监测</source>
        <translation>The port is not open: monitoring cannot start</translation>
    </message>
    <message>
        <source>正在自动查找，无法开始监测</source>
        <translation>A search is running: monitoring cannot start</translation>
    </message>
    <message>
        <source>自动查找开始，监测已停止</source>
        <translation>A search started: monitoring stopped</translation>
    </message>
    <message>
        <source>串口已关闭，监测已停止</source>
        <translation>The port was closed: monitoring stopped</translation>
    </message>
    <message>
        <source>发送失败，监测已停止</source>
        <translation>Sending failed: monitoring stopped</translation>
    </message>
    <message>
        <source>校验错误</source>
        <translation>CRC error</translation>
    </message>
    <message>
        <source>异常应答 %1: %2</source>
        <translation>Exception %1: %2</translation>
    </message>
    <message>
        <source>应答与请求不符</source>
        <translation>Reply does not match the request</translation>
    </message>
</context>
<context>
    <name>PortTexts</name>
    <message>
        <source>没有权限访问该设备。</source>
        <translation>No permission to access the device.</translation>
    </message>
    <message>
        <source>请将当前用户加入 dialout 组，然后注销并重新登录:
sudo usermod -aG dialout $USER</source>
        <translation>Add the current user to the dialout group, then log out and log in again:
sudo usermod -aG dialout $USER</translation>
    </message>
    <message>
        <source>设备正被其他程序占用。</source>
        <translation>The device is in use by another program.</translation>
    </message>
    <message>
        <source>请关闭占用该串口的程序后重试。</source>
        <translation>Close the program that uses the port and try again.</translation>
    </message>
    <message>
        <source>设备不存在，可能已拔出。</source>
        <translation>The device does not exist; it may have been unplugged.</translation>
    </message>
    <message>
        <source>请检查连接线和USB转串口适配器。</source>
        <translation>Check the cable and the USB-serial adapter.</translation>
    </message>
    <message>
        <source>设备已断开。</source>
        <translation>The device was disconnected.</translation>
    </message>
    <message>
        <source>该设备不是串口。</source>
        <translation>The device is not a serial port.</translation>
    </message>
    <message>
        <source>请检查设置文件中 [Ports] 一节的对应关系:
%1</source>
        <translation>Check the mapping in the [Ports] section of the settings file:
%1</translation>
    </message>
    <message>
        <source>端口名称含有控制字符或过长。</source>
        <translation>The port name contains control characters or is too long.</translation>
    </message>
    <message>
        <source>该串口号没有对应的设备。</source>
        <translation>No device belongs to this port number.</translation>
    </message>
    <message>
        <source>请连接设备，或在设置文件的 [Ports] 一节中指定:
%1</source>
        <translation>Connect the device, or map it in the [Ports] section of the settings file:
%1</translation>
    </message>
    <message>
        <source>网络端口的地址格式错误。</source>
        <translation>The network port&apos;s address is malformed.</translation>
    </message>
    <message>
        <source>地址应为 tcp://主机:端口 或 modbus-tcp://主机[:端口]，请检查设置文件中 [Ports] 一节:
%1</source>
        <translation>The address must be tcp://host:port or modbus-tcp://host[:port]; check the [Ports] section of the settings file:
%1</translation>
    </message>
    <message>
        <source>找不到网关的主机名。</source>
        <translation>Gateway host name not found.</translation>
    </message>
    <message>
        <source>请检查网关的地址，或改用IP地址。</source>
        <translation>Check the gateway&apos;s address, or use its IP address.</translation>
    </message>
    <message>
        <source>网关拒绝连接。</source>
        <translation>The gateway refused the connection.</translation>
    </message>
    <message>
        <source>请检查网关的端口号，以及网关是否已开启该服务。</source>
        <translation>Check the gateway&apos;s port number and that the service is enabled on the gateway.</translation>
    </message>
    <message>
        <source>连接网关超时。</source>
        <translation>Connecting to the gateway timed out.</translation>
    </message>
    <message>
        <source>请检查网线、网关的电源和IP地址。</source>
        <translation>Check the network cable, the gateway&apos;s power and its IP address.</translation>
    </message>
    <message>
        <source>网络不可达。</source>
        <translation>Network unreachable.</translation>
    </message>
    <message>
        <source>请检查本机的网络设置和网关的IP地址。</source>
        <translation>Check this computer&apos;s network settings and the gateway&apos;s IP address.</translation>
    </message>
    <message>
        <source>网关关闭了连接。</source>
        <translation>The gateway closed the connection.</translation>
    </message>
    <message>
        <source>网关可能只接受一个连接，请关闭其他连接该网关的程序后重试。</source>
        <translation>The gateway may accept only one connection. Close other programs connected to it and try again.</translation>
    </message>
    <message>
        <source>设备拒绝打开或拒绝设置。</source>
        <translation>The device refused to open or to take the settings.</translation>
    </message>
    <message>
        <source>请检查设备，或换一个串口。</source>
        <translation>Check the device, or use another port.</translation>
    </message>
    <message>
        <source>打开串口失败: </source>
        <translation>Cannot open port: </translation>
    </message>
    <message>
        <source>串口列表在启动时生成，处理后请重新启动本软件。</source>
        <translation>The port list is made at start: restart the program after fixing this.</translation>
    </message>
    <message>
        <source>请检查网关的电源、网线和网关的设置。</source>
        <translation>Check the gateway&apos;s power, network cable and settings.</translation>
    </message>
    <message>
        <source>网络端口连接中断: </source>
        <translation>Network port connection lost: </translation>
    </message>
    <message>
        <source>事务号 %1 与请求的 %2 不符</source>
        <translation>Transaction ID %1 does not match the request&apos;s %2</translation>
    </message>
    <message>
        <source>事务号 %1 是较早请求的迟到应答 (当前请求 %2)</source>
        <translation>Transaction ID %1 is a late reply to an earlier request (current request %2)</translation>
    </message>
    <message>
        <source>单元号 %1 与请求的 %2 不符</source>
        <translation>Unit ID %1 does not match the request&apos;s %2</translation>
    </message>
    <message>
        <source>协议号 %1 不是 0</source>
        <translation>Protocol ID %1 is not 0</translation>
    </message>
    <message>
        <source>长度 %1 与内容不符</source>
        <translation>Length %1 does not match the content</translation>
    </message>
    <message>
        <source>没有等待应答的请求</source>
        <translation>No request is waiting for a reply</translation>
    </message>
    <message>
        <source>网关应答已丢弃: %1
    %2%3</source>
        <translation>Gateway reply dropped: %1
    %2%3</translation>
    </message>
    <message>
        <source>网关: %1
协议: %2</source>
        <translation>Gateway: %1
Protocol: %2</translation>
    </message>
    <message>
        <source>设备: </source>
        <translation>Device: </translation>
    </message>
    <message>
        <source>厂商: </source>
        <translation>Manufacturer: </translation>
    </message>
    <message>
        <source>产品: </source>
        <translation>Product: </translation>
    </message>
    <message>
        <source>序列号: </source>
        <translation>Serial number: </translation>
    </message>
</context>
<context>
    <name>RecordPanel</name>
    <message>
        <source>记录到文件…</source>
        <translation>Record to file…</translation>
    </message>
    <message>
        <source>记录已停止。</source>
        <translation>Recording stopped.</translation>
    </message>
    <message>
        <source>记录到文件</source>
        <translation>Record to file</translation>
    </message>
    <message>
        <source>CSV 文件 (*.csv)</source>
        <translation>CSV files (*.csv)</translation>
    </message>
    <message>
        <source>开始记录: %1</source>
        <translation>Recording started: %1</translation>
    </message>
    <message>
        <source>记录文件末尾有一行不完整 (%1 字节)，已删除: %2</source>
        <translation>The record file ended in an incomplete row (%1 bytes), removed: %2</translation>
    </message>
    <message>
        <source>写入记录文件失败，记录已停止 (已写入的完整行保留): %1
%2</source>
        <translation>Writing the record file failed, recording stopped (complete rows already written are kept): %1
%2</translation>
    </message>
    <message>
        <source>停止记录</source>
        <translation>Stop recording</translation>
    </message>
    <message>
        <source>记录中: %1 (%2 行)</source>
        <translation>Recording: %1 (%2 rows)</translation>
    </message>
    <message>
        <source>未记录</source>
        <translation>Not recording</translation>
    </message>
    <message>
        <source>记录文件已存在，未覆盖: %1</source>
        <translation>The record file exists, not overwritten: %1</translation>
    </message>
    <message>
        <source>文件已存在且不是%1，未改动: %2</source>
        <translation>The file exists and is not %1, left unchanged: %2</translation>
    </message>
    <message>
        <source>不是普通文件 (设备、管道或文件夹)，不能用作记录: %1</source>
        <translation>Not a regular file (device, pipe or folder), cannot be used as a record: %1</translation>
    </message>
    <message>
        <source>无法创建或写入记录文件: %1</source>
        <translation>Cannot create or write the record file: %1</translation>
    </message>
</context>
<context>
    <name>RequestEngine</name>
    <message>
        <source>发送: </source>
        <translation>Sent: </translation>
    </message>
    <message>
        <source>串口未打开!</source>
        <translation>Port not open!</translation>
    </message>
    <message>
        <source>接收: </source>
        <translation>Received: </translation>
    </message>
</context>
<context>
    <name>TrendChart</name>
    <message>
        <source>模块温度</source>
        <translation>Module temperature</translation>
    </message>
    <message>
        <source>5 分钟</source>
        <translation>5 min</translation>
    </message>
    <message>
        <source>1 小时</source>
        <translation>1 hour</translation>
    </message>
    <message>
        <source>24 小时</source>
        <translation>24 hours</translation>
    </message>
    <message>
        <source>全部</source>
        <translation>All</translation>
    </message>
    <message>
        <source>时间</source>
        <translation>Time</translation>
    </message>
    <message>
        <source>温度 (℃)</source>
        <translation>Temperature (℃)</translation>
    </message>
</context>
<context>
    <name>frmAddGateway</name>
    <message>
        <source>添加网络端口</source>
        <translation>Add network port</translation>
    </message>
    <message>
        <source>tcp://主机:端口  串口服务器的透明传输 (RTU over TCP)
modbus-tcp://主机[:端口]  Modbus TCP 网关，端口默认 502</source>
        <translation>tcp://host:port  serial device server, transparent mode (RTU over TCP)
modbus-tcp://host[:port]  Modbus TCP gateway, port 502 by default</translation>
    </message>
    <message>
        <source>端口号:</source>
        <translation>Port number:</translation>
    </message>
    <message>
        <source>网关地址:</source>
        <translation>Gateway address:</translation>
    </message>
    <message>
        <source>测试连接</source>
        <translation>Test connection</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>COM%1 已在端口列表中，请换一个端口号。</source>
        <translation>COM%1 is already in the port list. Choose another number.</translation>
    </message>
    <message>
        <source>地址格式错误: &quot;%1&quot;
应为 tcp://主机:端口 或 modbus-tcp://主机[:端口]，IPv6 地址写在方括号中，如 modbus-tcp://[fe80::1]:502。</source>
        <translation>Invalid address: &quot;%1&quot;
Use tcp://host:port or modbus-tcp://host[:port]; put an IPv6 address in brackets, e.g. modbus-tcp://[fe80::1]:502.</translation>
    </message>
    <message>
        <source>正在连接 %1 …</source>
        <translation>Connecting to %1 …</translation>
    </message>
    <message>
        <source>连接失败: %1</source>
        <translation>Connection failed: %1</translation>
    </message>
    <message>
        <source>已连接到网关: %1 (%2 ms)。仅测试了网络连接，未向模块发送请求。</source>
        <translation>Connected to gateway: %1 (%2 ms). Only the network connection was tested; no request was sent to a module.</translation>
    </message>
</context>
<context>
    <name>frmAddLine</name>
    <message>
        <source>先扫描这些站地址，只监测找到的模块</source>
        <translation>Scan these addresses first; monitor only the modules found</translation>
    </message>
    <message>
        <source>添加线路</source>
        <translation>Add line</translation>
    </message>
    <message>
        <source>记录和 MQTT 主题中的线路名称: 1 到 64 个字符，不含 / + # , 和空格</source>
        <translation>The line&apos;s name in the record and the MQTT topics: 1 to 64 characters, no / + # , or spaces</translation>
    </message>
    <message>
        <source>端口列表中的 COMn，或网关地址 tcp://主机:端口、modbus-tcp://主机[:端口]</source>
        <translation>COMn of the port list, or a gateway address tcp://host:port or modbus-tcp://host[:port]</translation>
    </message>
    <message>
        <source>无校验</source>
        <translation>None</translation>
    </message>
    <message>
        <source>奇校验</source>
        <translation>Odd</translation>
    </message>
    <message>
        <source>偶校验</source>
        <translation>Even</translation>
    </message>
    <message>
        <source>该线路上模块的站地址，例如 1-32 或 1,2,5-7</source>
        <translation>Addresses of the modules on this line, e.g. 1-32 or 1,2,5-7</translation>
    </message>
    <message>
        <source>端口:</source>
        <translation>Port:</translation>
    </message>
    <message>
        <source>线路名称:</source>
        <translation>Line name:</translation>
    </message>
    <message>
        <source>波特率:</source>
        <translation>Baud rate:</translation>
    </message>
    <message>
        <source>校验:</source>
        <translation>Parity:</translation>
    </message>
    <message>
        <source>停止位:</source>
        <translation>Stop bits:</translation>
    </message>
    <message>
        <source>站地址:</source>
        <translation>Addresses:</translation>
    </message>
    <message>
        <source>添加</source>
        <translation>Add</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>站地址应为 1 到 247 的数字或范围，例如 1-32 或 1,2,5-7: &quot;%1&quot;</source>
        <translation>Addresses must be numbers or ranges from 1 to 247, e.g. 1-32 or 1,2,5-7: &quot;%1&quot;</translation>
    </message>
</context>
<context>
    <name>frmBus</name>
    <message>
        <source>多模块监测 - COM%1 - %2</source>
        <translation>Bus monitor - COM%1 - %2</translation>
    </message>
    <message>
        <source>无法监测: 没有可用的串口。</source>
        <translation>Cannot monitor: no serial port available.</translation>
    </message>
    <message>
        <source>COM%1, %2  站地址</source>
        <translation>COM%1, %2  Addresses</translation>
    </message>
    <message>
        <source>扫描或监测的站地址，例如 1-32 或 1,2,5-7</source>
        <translation>Addresses to scan or monitor, e.g. 1-32 or 1,2,5-7</translation>
    </message>
    <message>
        <source>扫描</source>
        <translation>Scan</translation>
    </message>
    <message>
        <source>开始</source>
        <translation>Start</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>模块温度</source>
        <translation>Module temp.</translation>
    </message>
    <message>
        <source>间隔</source>
        <translation>Interval</translation>
    </message>
    <message>
        <source>尽快</source>
        <translation>Continuous</translation>
    </message>
    <message>
        <source>%1 秒</source>
        <translation>%1 s</translation>
    </message>
    <message>
        <source>每轮 (每个模块读一次) 的间隔；尽快: 一轮接一轮</source>
        <translation>Interval between rounds (each module read once); Continuous: one round after another</translation>
    </message>
    <message>
        <source>扫描: 未开始</source>
        <translation>Scan: not started</translation>
    </message>
    <message>
        <source>本软件的多模块记录</source>
        <translation>a multi-module record of this program</translation>
    </message>
    <message>
        <source>站地址应为 1 到 247 的数字或范围，例如 1-32 或 1,2,5-7: &quot;%1&quot;</source>
        <translation>Addresses must be numbers or ranges from 1 to 247, e.g. 1-32 or 1,2,5-7: &quot;%1&quot;</translation>
    </message>
    <message>
        <source>扫描: %v / %m</source>
        <translation>Scan: %v / %m</translation>
    </message>
    <message>
        <source>正在扫描 %1 个站地址…</source>
        <translation>Scanning %1 addresses…</translation>
    </message>
    <message>
        <source>正在扫描: 已试 %1 / %2 个站地址，找到 %3 个模块</source>
        <translation>Scanning: tried %1 / %2 addresses, found %3 modules</translation>
    </message>
    <message>
        <source>扫描已停止，未找到模块。</source>
        <translation>Scan stopped, no module found.</translation>
    </message>
    <message>
        <source>未找到模块。</source>
        <translation>No module found.</translation>
    </message>
    <message>
        <source>扫描已停止，找到 %1 个模块: %2</source>
        <translation>Scan stopped, found %1 modules: %2</translation>
    </message>
    <message>
        <source>找到 %1 个模块: %2</source>
        <translation>Found %1 modules: %2</translation>
    </message>
    <message>
        <source>监测中: %1 个模块。</source>
        <translation>Monitoring %1 modules.</translation>
    </message>
    <message>
        <source>每秒读数 %1    线路占用 %2%    无应答 %3 次    不应答模块 %4 个    共读取 %5 次</source>
        <translation>Readings/s %1    Line use %2%    Missed %3    Not answering %4    Readings %5</translation>
    </message>
    <message>
        <source>关闭窗口将停止多模块监测和记录，确定关闭吗？</source>
        <translation>Closing the window stops monitoring and recording. Close anyway?</translation>
    </message>
    <message>
        <source>添加线路…</source>
        <translation>Add line…</translation>
    </message>
    <message>
        <source>同时监测另一条线路 (另一个串口或网关)，每条线路各用一个线程</source>
        <translation>Monitor another line at the same time (another serial port or gateway), each line on a thread of its own</translation>
    </message>
    <message>
        <source>发布到 MQTT…</source>
        <translation>Publish to MQTT…</translation>
    </message>
    <message>
        <source>把每条线路的每个读数发布到 MQTT 服务器；服务器不在时读数保存在本机，之后补发</source>
        <translation>Publish every reading of every line to an MQTT broker; while the broker is away the readings are kept on this computer and sent later</translation>
    </message>
    <message>
        <source>监测中: %1 条线路，%2 个模块。</source>
        <translation>Monitoring %1 lines, %2 modules.</translation>
    </message>
    <message>
        <source>%1 个模块</source>
        <translation>%1 modules</translation>
    </message>
    <message>
        <source>%1 个模块    每秒读数 %2    线路占用 %3%    无应答 %4 次    不应答模块 %5 个</source>
        <translation>%1 modules    Readings/s %2    Line use %3%    Missed %4    Not answering %5</translation>
    </message>
    <message>
        <source>线路断开，每 %1 秒重试: %2</source>
        <translation>Line down, tried again every %1 s: %2</translation>
    </message>
    <message>
        <source>%1 条线路    每秒读数 %2    无应答 %3 次    不应答模块 %4 个    共读取 %5 次</source>
        <translation>%1 lines    Readings/s %2    Missed %3    Not answering %4    Readings %5</translation>
    </message>
    <message>
        <source>线路名称应为 1 到 64 个字符，不含 / + # , 和空格: &quot;%1&quot;</source>
        <translation>A line&apos;s name is 1 to 64 characters without / + # , or spaces: &quot;%1&quot;</translation>
    </message>
    <message>
        <source>网关地址格式错误: &quot;%1&quot;
应为 tcp://主机:端口 或 modbus-tcp://主机[:端口]。</source>
        <translation>Invalid gateway address: &quot;%1&quot;
Use tcp://host:port or modbus-tcp://host[:port].</translation>
    </message>
    <message>
        <source>端口应为端口列表中的 COMn，或网关地址 tcp://主机:端口、modbus-tcp://主机[:端口]: &quot;%1&quot;</source>
        <translation>The port must be COMn of the port list, or a gateway address tcp://host:port or modbus-tcp://host[:port]: &quot;%1&quot;</translation>
    </message>
    <message>
        <source>%1 已由线路 %2 监测，同一端口不能再添加一条线路。</source>
        <translation>%1 is already monitored by line %2; a port cannot be added as a second line.</translation>
    </message>
    <message>
        <source>线路名称 %1 已有，请换一个名称。</source>
        <translation>There is a line named %1 already. Choose another name.</translation>
    </message>
    <message>
        <source>正在记录单条线路 (记录中没有线路一列)。请先停止记录，再添加线路。</source>
        <translation>A record of one line (without a line column) is being written. Stop recording first, then add the line.</translation>
    </message>
    <message>
        <source>无法为网关 %1 分配端口号。</source>
        <translation>No free port number for the gateway %1.</translation>
    </message>
    <message>
        <source>已添加线路 %1 (%2)。</source>
        <translation>Line %1 (%2) added.</translation>
    </message>
    <message>
        <source>已停止发布到 MQTT。</source>
        <translation>Publishing to MQTT stopped.</translation>
    </message>
    <message>
        <source>开始发布到 MQTT: %1</source>
        <translation>Publishing to MQTT: %1</translation>
    </message>
    <message>
        <source>无法发布到 MQTT: %1</source>
        <translation>Cannot publish to MQTT: %1</translation>
    </message>
    <message>
        <source>停止发布</source>
        <translation>Stop publishing</translation>
    </message>
    <message>
        <source>已连接</source>
        <translation>connected</translation>
    </message>
    <message>
        <source>未连接</source>
        <translation>not connected</translation>
    </message>
    <message>
        <source>已送达 %1 条</source>
        <translation>%1 delivered</translation>
    </message>
    <message>
        <source>排队 %1 条</source>
        <translation>%1 queued</translation>
    </message>
    <message>
        <source>丢弃 %1 条</source>
        <translation>%1 dropped</translation>
    </message>
    <message>
        <source>被拒绝 %1 条</source>
        <translation>%1 refused</translation>
    </message>
    <message>
        <source>MQTT %1: %2</source>
        <translation>MQTT %1: %2</translation>
    </message>
    <message>
        <source>多模块监测 - %1 - %2</source>
        <translation>Bus monitor - %1 - %2</translation>
    </message>
    <message>
        <source>%1 (%2, %3)  站地址</source>
        <translation>%1 (%2, %3)  Addresses</translation>
    </message>
    <message>
        <source>%1 已断开。</source>
        <translation>%1 went away.</translation>
    </message>
    <message>
        <source>该线路没有站地址。</source>
        <translation>The line has no addresses.</translation>
    </message>
</context>
<context>
    <name>frmBusTrend</name>
    <message>
        <source>站 %1 - 温度曲线</source>
        <translation>Address %1 - temperature trend</translation>
    </message>
    <message>
        <source>在主窗口中配置</source>
        <translation>Configure in main window</translation>
    </message>
    <message>
        <source>时间范围</source>
        <translation>Time span</translation>
    </message>
    <message>
        <source>%1: 最新 %2  最小 %3  最大 %4  平均 %5</source>
        <translation>%1: last %2  min %3  max %4  mean %5</translation>
    </message>
    <message>
        <source>%1 站 %2 - 温度曲线</source>
        <translation>%1 address %2 - temperature trend</translation>
    </message>
</context>
<context>
    <name>frmCalib</name>
    <message>
        <source>校准与检验 - COM%1 - %2</source>
        <translation>Calibration - COM%1 - %2</translation>
    </message>
    <message>
        <source>无法校准: 没有可用的串口。</source>
        <translation>Cannot calibrate: no serial port available.</translation>
    </message>
    <message>
        <source>检验计划</source>
        <translation>Plan</translation>
    </message>
    <message>
        <source>要检验的模块站地址，例如 1-32 或 1,2,5-7</source>
        <translation>Addresses of the modules to check, e.g. 1-32 or 1,2,5-7</translation>
    </message>
    <message>
        <source>每个测试点的参考: 参考温度 (℃)，或作为参考的模块通道 站地址:通道；多个测试点以分号分隔</source>
        <translation>The reference of each point: a reference temperature (℃), or a module&apos;s channel kept as the reference, ADDR:CH; several points separated by semicolons</translation>
    </message>
    <message>
        <source>例如 25.0; 60 或 32:1</source>
        <translation>e.g. 25.0; 60 or 32:1</translation>
    </message>
    <message>
        <source>按此测试点的调整前误差修正偏移</source>
        <translation>The offsets correct the as-found errors at this point</translation>
    </message>
    <message>
        <source>参考温度计的型号和编号，写入证书</source>
        <translation>Model and serial number of the reference thermometer, for the certificate</translation>
    </message>
    <message>
        <source>记录 (run.json)、汇总 (summary.csv) 和证书 (PDF) 保存在此文件夹</source>
        <translation>The run (run.json), the summary (summary.csv) and the certificates (PDF) are kept in this folder</translation>
    </message>
    <message>
        <source>选择…</source>
        <translation>Choose…</translation>
    </message>
    <message>
        <source>秒内波动不超过 ±</source>
        <translation>s within ±</translation>
    </message>
    <message>
        <source>℃，取</source>
        <translation>℃, mean of</translation>
    </message>
    <message>
        <source>个读数的平均值</source>
        <translation>readings</translation>
    </message>
    <message>
        <source>模块</source>
        <translation>Modules</translation>
    </message>
    <message>
        <source>通道</source>
        <translation>Channels</translation>
    </message>
    <message>
        <source>测试点</source>
        <translation>Points</translation>
    </message>
    <message>
        <source>允差 ±</source>
        <translation>Tolerance ±</translation>
    </message>
    <message>
        <source>稳定判据</source>
        <translation>Stable for</translation>
    </message>
    <message>
        <source>最长等待</source>
        <translation>Settle limit</translation>
    </message>
    <message>
        <source>秒，仍不稳定的通道记为不稳定</source>
        <translation>s (then marked unstable)</translation>
    </message>
    <message>
        <source>调整点</source>
        <translation>Adjust at point</translation>
    </message>
    <message>
        <source>操作人员</source>
        <translation>Operator</translation>
    </message>
    <message>
        <source>参考仪器</source>
        <translation>Reference instrument</translation>
    </message>
    <message>
        <source>报告文件夹</source>
        <translation>Report folder</translation>
    </message>
    <message>
        <source>检验</source>
        <translation>Check</translation>
    </message>
    <message>
        <source>只测量，不写入模块</source>
        <translation>Measures only; writes nothing to the modules</translation>
    </message>
    <message>
        <source>调整</source>
        <translation>Adjust</translation>
    </message>
    <message>
        <source>调整前测量，修正偏移，再测量调整后的误差</source>
        <translation>Measures as found, corrects the offsets, then measures as left</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>立即停止；记录保留，可以继续</source>
        <translation>Stops at once; the run is kept and can go on</translation>
    </message>
    <message>
        <source>打开记录…</source>
        <translation>Open run…</translation>
    </message>
    <message>
        <source>打开以前保存的记录 (run.json)，继续未完成的运行或重新生成报告</source>
        <translation>Opens a run saved before (run.json), to go on with it or to write its report again</translation>
    </message>
    <message>
        <source>保存报告</source>
        <translation>Save report</translation>
    </message>
    <message>
        <source>把记录、汇总和证书写入报告文件夹</source>
        <translation>Writes the run, the summary and the certificates into the report folder</translation>
    </message>
    <message>
        <source>参考温度</source>
        <translation>Reference</translation>
    </message>
    <message>
        <source>时间 (秒)</source>
        <translation>Time (s)</translation>
    </message>
    <message>
        <source>参考 (℃)</source>
        <translation>Reference (℃)</translation>
    </message>
    <message>
        <source>站地址应为 1 到 247 的数字或范围，例如 1-32 或 1,2,5-7: &quot;%1&quot;</source>
        <translation>Addresses must be numbers or ranges from 1 to 247, e.g. 1-32 or 1,2,5-7: &quot;%1&quot;</translation>
    </message>
    <message>
        <source>测试点 &quot;%1&quot; 应为参考温度 (℃，-200 到 3000) 或参考通道 站地址:通道，例如 25.0 或 32:1。</source>
        <translation>Point &quot;%1&quot; must be a reference temperature (℃, -200 to 3000) or a reference channel ADDR:CH, e.g. 25.0 or 32:1.</translation>
    </message>
    <message>
        <source>请输入要检验的模块站地址，例如 1-32。</source>
        <translation>Enter the addresses of the modules to check, e.g. 1-32.</translation>
    </message>
    <message>
        <source>请至少选择一个通道。</source>
        <translation>Choose at least one channel.</translation>
    </message>
    <message>
        <source>请输入参考: 参考温度 (℃) 或作为参考的模块通道 站地址:通道，例如 25.0 或 32:1。</source>
        <translation>Enter the reference: a temperature (℃) or a module&apos;s channel kept as the reference, ADDR:CH, e.g. 25.0 or 32:1.</translation>
    </message>
    <message>
        <source>模块 %1 是参考，不能同时被检验: 请从模块中去掉它。</source>
        <translation>Module %1 is the reference and cannot be checked against itself: take it out of the modules.</translation>
    </message>
    <message>
        <source>调整点应为 1 到 %1 (测试点的个数)。</source>
        <translation>The point to adjust at must be 1 to %1 (the number of points).</translation>
    </message>
    <message>
        <source>检验计划有误: %1</source>
        <translation>The plan cannot run: %1</translation>
    </message>
    <message>
        <source>请选择报告文件夹。</source>
        <translation>Choose a report folder.</translation>
    </message>
    <message>
        <source>报告文件夹中已有一次运行的记录，新的运行将覆盖它:
%1
继续吗？</source>
        <translation>The report folder holds a run already; the new run replaces it:
%1
Go on?</translation>
    </message>
    <message>
        <source>无法创建报告文件夹: %1</source>
        <translation>Cannot make the report folder: %1</translation>
    </message>
    <message>
        <source>调整: %1 个模块…</source>
        <translation>Adjusting: %1 module(s)…</translation>
    </message>
    <message>
        <source>检验: %1 个模块…</source>
        <translation>Checking: %1 module(s)…</translation>
    </message>
    <message>
        <source>打开记录</source>
        <translation>Open run</translation>
    </message>
    <message>
        <source>运行记录 (run.json *.json)</source>
        <translation>Runs (run.json *.json)</translation>
    </message>
    <message>
        <source>无法读取记录 %1: %2</source>
        <translation>Cannot read the run %1: %2</translation>
    </message>
    <message>
        <source>已打开记录 %1: 已完成，可点击&quot;%2&quot;重新生成报告。</source>
        <translation>Opened %1: complete; &quot;%2&quot; writes its report again.</translation>
    </message>
    <message>
        <source>已打开记录 %1: 未完成，点击&quot;%2&quot;继续。</source>
        <translation>Opened %1: not complete; &quot;%2&quot; goes on with it.</translation>
    </message>
    <message>
        <source>无法保存报告: %1</source>
        <translation>Cannot save the report: %1</translation>
    </message>
    <message>
        <source>没有报告文件夹</source>
        <translation>no report folder</translation>
    </message>
    <message>
        <source>报告已保存到 %1: %2 份证书、%3 和 %4。</source>
        <translation>Report saved in %1: %2 certificate(s), %3 and %4.</translation>
    </message>
    <message>
        <source>等待稳定 %1%</source>
        <translation>Settling %1%</translation>
    </message>
    <message>
        <source>稳定</source>
        <translation>Stable</translation>
    </message>
    <message>
        <source>已测(调整前)</source>
        <translation>Measured (as found)</translation>
    </message>
    <message>
        <source>已调整</source>
        <translation>Adjusted</translation>
    </message>
    <message>
        <source>已测(调整后)</source>
        <translation>Measured (as left)</translation>
    </message>
    <message>
        <source>不应答</source>
        <translation>No reply</translation>
    </message>
    <message>
        <source>传感器故障</source>
        <translation>Sensor fault</translation>
    </message>
    <message>
        <source>不稳定</source>
        <translation>Unstable</translation>
    </message>
    <message>
        <source>修正超出范围</source>
        <translation>Correction out of range</translation>
    </message>
    <message>
        <source>调整无效，已恢复</source>
        <translation>Adjustment had no effect, restored</translation>
    </message>
    <message>
        <source>写入失败</source>
        <translation>Write failed</translation>
    </message>
    <message>
        <source>合格</source>
        <translation>Pass</translation>
    </message>
    <message>
        <source>不合格</source>
        <translation>Fail</translation>
    </message>
    <message>
        <source>站地址</source>
        <translation>Address</translation>
    </message>
    <message>
        <source>状态</source>
        <translation>Stage</translation>
    </message>
    <message>
        <source>%1
调整前误差</source>
        <translation>%1
as found</translation>
    </message>
    <message>
        <source>%1
结论</source>
        <translation>%1
result</translation>
    </message>
    <message>
        <source>%1
偏移</source>
        <translation>%1
offset</translation>
    </message>
    <message>
        <source>%1
调整后误差</source>
        <translation>%1
as left</translation>
    </message>
    <message>
        <source>%1
误差</source>
        <translation>%1
error</translation>
    </message>
    <message>
        <source>模块 %1 CH%2</source>
        <translation>module %1 CH%2</translation>
    </message>
    <message>
        <source>修正偏移: 按测试点 %1 (参考 %2) 的误差写入…</source>
        <translation>Correcting the offsets: writing the errors at point %1 (reference %2)…</translation>
    </message>
    <message>
        <source>调整后测量</source>
        <translation>As left</translation>
    </message>
    <message>
        <source>调整前测量</source>
        <translation>As found</translation>
    </message>
    <message>
        <source>%1: 测试点 %2/%3 (参考 %4)，%5 秒，%6 个通道等待稳定</source>
        <translation>%1: point %2/%3 (reference %4), %5 s, %6 channel(s) settling</translation>
    </message>
    <message>
        <source>%1 个模块合格，%2 个不合格，%3 个不应答。</source>
        <translation>%1 module(s) pass, %2 fail, %3 do not reply.</translation>
    </message>
    <message>
        <source>调整完成: %1</source>
        <translation>Adjustment done: %1</translation>
    </message>
    <message>
        <source>检验完成: %1</source>
        <translation>Check done: %1</translation>
    </message>
    <message>
        <source>已停止。记录已保存到 %1，点击&quot;%2&quot;从停止处继续。</source>
        <translation>Stopped. The run is saved in %1; &quot;%2&quot; goes on from where it stopped.</translation>
    </message>
    <message>
        <source>串口已断开，已停止。记录已保存到 %1，串口恢复后点击&quot;%2&quot;继续。</source>
        <translation>The serial port went away; stopped. The run is saved in %1; &quot;%2&quot; goes on once the port is back.</translation>
    </message>
    <message>
        <source>参考模块不应答，已停止。记录已保存到 %1，点击&quot;%2&quot;继续。</source>
        <translation>The reference module does not reply; stopped. The run is saved in %1; &quot;%2&quot; goes on.</translation>
    </message>
    <message>
        <source>无法保存记录 %1: %2</source>
        <translation>Cannot save the run %1: %2</translation>
    </message>
    <message>
        <source>关闭窗口将停止校准。已测的结果保存在记录中，可以用&quot;打开记录…&quot;继续。确定关闭吗？</source>
        <translation>Closing the window stops the run. What was measured is kept in the run; &quot;Open run…&quot; goes on with it. Close?</translation>
    </message>
    <message>
        <source>请将恒温槽和模块调到测试点 %1 (参考 %2)。准备好后开始测量吗？
不开始则停止运行，已测的结果保留在记录中，可以继续。</source>
        <translation>Bring the bath and the modules to point %1 (reference %2). Start measuring once they are there?
If not, the run stops; what was measured stays in the run, which can go on.</translation>
    </message>
</context>
<context>
    <name>frmDoctor</name>
    <message>
        <source>通讯诊断 - COM%1</source>
        <translation>Diagnostics - COM%1</translation>
    </message>
    <message>
        <source>无法诊断: 没有可用的串口。</source>
        <translation>Cannot diagnose: no serial port available.</translation>
    </message>
    <message>
        <source>串口 COM%1，当前设置: %2，站地址 %3</source>
        <translation>Port COM%1, current settings: %2, address %3</translation>
    </message>
    <message>
        <source>正在诊断…</source>
        <translation>Diagnosing…</translation>
    </message>
    <message>
        <source>按此设置打开</source>
        <translation>Open with these settings</translation>
    </message>
    <message>
        <source>恢复通讯参数</source>
        <translation>Reset comm settings</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>模块的波特率、校验、停止位或站地址不明时: 点击&quot;恢复通讯参数&quot;后，请在 %1 秒内给模块断电并重新上电。本软件每 %2 毫秒以 9600, NONE, 1.0 向站地址 0 发送进入调试模式指令，模块上电 2 秒内收到即恢复为 9600，8 N 1，站地址 1。</source>
        <translation>If the module&apos;s baud rate, parity, stop bits or address are unknown: click &quot;Reset comm settings&quot;, then switch the module off and on again within %1 s. The console sends the enter-debug-mode command to address 0 at 9600, NONE, 1.0 every %2 ms; a module that receives it within 2 s of power-up resets to 9600, 8 N 1, address 1.</translation>
    </message>
    <message>
        <source>%v / %m 毫秒</source>
        <translation>%v / %m ms</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>请现在给模块断电，然后重新上电…</source>
        <translation>Switch the module off now, then on again…</translation>
    </message>
    <message>
        <source>恢复通讯参数: 以 9600, NONE, 1.0 向站地址 0 发送进入调试模式指令…</source>
        <translation>Reset comm settings: sending the enter-debug-mode command to address 0 at 9600, NONE, 1.0…</translation>
    </message>
</context>
<context>
    <name>frmMain</name>
    <message>
        <source>KV37 调试软件</source>
        <translation>KV37 Debug Tool</translation>
    </message>
    <message>
        <source>保存日志…</source>
        <translation>Save log…</translation>
    </message>
    <message>
        <source>添加网络端口…</source>
        <translation>Add network port…</translation>
    </message>
    <message>
        <source>未发现串口!</source>
        <translation>No serial port found!</translation>
    </message>
    <message>
        <source>警告</source>
        <translation>Warning</translation>
    </message>
    <message>
        <source>已添加网络端口: COM%1 = %2</source>
        <translation>Network port added: COM%1 = %2</translation>
    </message>
    <message>
        <source>网络端口</source>
        <translation>network port</translation>
    </message>
    <message>
        <source>波特率 = %1</source>
        <translation>baud rate = %1</translation>
    </message>
    <message>
        <source>开始检测: COM-%1, %2</source>
        <translation>Checking: COM-%1, %2</translation>
    </message>
    <message>
        <source>完成检测: COM-%1, %2, %3</source>
        <translation>Checked: COM-%1, %2, %3</translation>
    </message>
    <message>
        <source>通讯正常</source>
        <translation>answered</translation>
    </message>
    <message>
        <source>通讯超时</source>
        <translation>timed out</translation>
    </message>
    <message>
        <source>收到: 
    </source>
        <translation>Received: 
    </translation>
    </message>
    <message>
        <source>检测完成!</source>
        <translation>Search finished!</translation>
    </message>
    <message>
        <source>所有串口均通讯超时: 可用&quot;通讯诊断&quot; (F3) 查找模块不应答的原因。</source>
        <translation>All ports timed out: use &quot;Diagnostics&quot; (F3) to find why the module does not answer.</translation>
    </message>
    <message>
        <source>保存日志</source>
        <translation>Save log</translation>
    </message>
    <message>
        <source>文本文件 (*.txt)</source>
        <translation>Text files (*.txt)</translation>
    </message>
    <message>
        <source>无法保存日志: %1
%2</source>
        <translation>Cannot save the log: %1
%2</translation>
    </message>
    <message>
        <source>通讯参数: COM%1, %2, 站地址 %3</source>
        <translation>Line settings: COM%1, %2, address %3</translation>
    </message>
    <message>
        <source>请先选择串口</source>
        <translation>Select a port first</translation>
    </message>
    <message>
        <source>多模块监测: 站地址 %1 (COM%2)</source>
        <translation>Bus monitor: address %1 (COM%2)</translation>
    </message>
</context>
<context>
    <name>frmMonitor</name>
    <message>
        <source>最新</source>
        <translation>Last</translation>
    </message>
    <message>
        <source>最小</source>
        <translation>Min</translation>
    </message>
    <message>
        <source>最大</source>
        <translation>Max</translation>
    </message>
    <message>
        <source>平均</source>
        <translation>Mean</translation>
    </message>
    <message>
        <source>连续监测 - %1</source>
        <translation>Monitoring - %1</translation>
    </message>
    <message>
        <source>开始</source>
        <translation>Start</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>%1 秒</source>
        <translation>%1 s</translation>
    </message>
    <message>
        <source>模块温度</source>
        <translation>Module temp.</translation>
    </message>
    <message>
        <source>轮询帧写入监视框</source>
        <translation>Log polled frames</translation>
    </message>
    <message>
        <source>间隔</source>
        <translation>Interval</translation>
    </message>
    <message>
        <source>时间范围</source>
        <translation>Time span</translation>
    </message>
    <message>
        <source>统计 (时间范围内, ℃)</source>
        <translation>Statistics (time span, ℃)</translation>
    </message>
    <message>
        <source>本软件的记录</source>
        <translation>a record of this program</translation>
    </message>
    <message>
        <source>保存图片…</source>
        <translation>Save image…</translation>
    </message>
    <message>
        <source>监测中。每次读取约需0.5秒，同时读取模块温度时间隔1秒会有跳过，建议2秒以上。</source>
        <translation>Monitoring. A reading takes about 0.5 s; with module temperature, a 1 s interval skips readings: 2 s or more is advised.</translation>
    </message>
    <message>
        <source>监测中。</source>
        <translation>Monitoring.</translation>
    </message>
    <message>
        <source>监测已停止。</source>
        <translation>Monitoring stopped.</translation>
    </message>
    <message>
        <source>保存图片</source>
        <translation>Save image</translation>
    </message>
    <message>
        <source>PNG 图片 (*.png)</source>
        <translation>PNG images (*.png)</translation>
    </message>
    <message>
        <source>图片已保存: %1</source>
        <translation>Image saved: %1</translation>
    </message>
    <message>
        <source>无法保存图片: %1</source>
        <translation>Cannot save image: %1</translation>
    </message>
    <message>
        <source>关闭窗口将停止连续监测和记录，确定关闭吗？</source>
        <translation>Closing the window stops monitoring and recording. Close anyway?</translation>
    </message>
    <message>
        <source>已发送 %1    正常应答 %2    无应答 %3    错误应答 %4    跳过 %5</source>
        <translation>Sent %1    Good %2    No answer %3    Bad %4    Skipped %5</translation>
    </message>
    <message>
        <source>最近的错误应答: %1</source>
        <translation>Last bad reply: %1</translation>
    </message>
</context>
<context>
    <name>frmMqtt</name>
    <message>
        <source>不检查服务器证书 (不安全，仅用于可信网络)</source>
        <translation>Do not check the broker&apos;s certificate (insecure, only on a network you trust)</translation>
    </message>
    <message>
        <source>发布到 MQTT</source>
        <translation>Publish to MQTT</translation>
    </message>
    <message>
        <source>浏览…</source>
        <translation>Browse…</translation>
    </message>
    <message>
        <source>mqtt://主机[:端口]/前缀 或 mqtts://主机[:端口]/前缀 (TLS)
每个读数发布到 前缀/线路/站地址，模块状态发布到 前缀/线路/站地址/state</source>
        <translation>mqtt://host[:port]/prefix or mqtts://host[:port]/prefix (TLS)
Each reading goes to prefix/line/address, a module&apos;s state to prefix/line/address/state</translation>
    </message>
    <message>
        <source>登录文件每行一项: user=用户名、password=密码，仅限本人可读；
不填时使用环境变量 KV37_MQTT_USER 和 KV37_MQTT_PASSWORD，都没有则匿名</source>
        <translation>Credentials file: lines user=NAME and password=SECRET, readable by you only;
without one, KV37_MQTT_USER and KV37_MQTT_PASSWORD from the environment, else anonymous</translation>
    </message>
    <message>
        <source>服务器地址:</source>
        <translation>Broker address:</translation>
    </message>
    <message>
        <source>CA 证书文件:</source>
        <translation>CA certificate:</translation>
    </message>
    <message>
        <source>CA 证书文件</source>
        <translation>CA certificate</translation>
    </message>
    <message>
        <source>证书 (*.pem *.crt);;所有文件 (*)</source>
        <translation>Certificates (*.pem *.crt);;All files (*)</translation>
    </message>
    <message>
        <source>登录文件:</source>
        <translation>Credentials file:</translation>
    </message>
    <message>
        <source>登录文件</source>
        <translation>Credentials file</translation>
    </message>
    <message>
        <source>所有文件 (*)</source>
        <translation>All files (*)</translation>
    </message>
    <message>
        <source>开始发布</source>
        <translation>Publish</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>服务器地址有误: %1</source>
        <translation>Invalid broker address: %1</translation>
    </message>
    <message>
        <source>mqtts 需要签发服务器证书的 CA 证书文件；或勾选 &quot;不检查服务器证书&quot; (不安全)。</source>
        <translation>mqtts needs the CA certificate that signed the broker&apos;s certificate, or tick &quot;Do not check the broker&apos;s certificate&quot; (insecure).</translation>
    </message>
    <message>
        <source>无法读取 CA 证书文件: %1</source>
        <translation>Cannot read the CA certificate: %1</translation>
    </message>
    <message>
        <source>无法读取登录信息: %1</source>
        <translation>Cannot read the credentials: %1</translation>
    </message>
</context>
<context>
    <name>frmSplash</name>
    <message>
        <source>版权信息</source>
        <translation>Copyright</translation>
    </message>
    <message>
        <source>KV37 温度变送模块调试软件 Orvalen</source>
        <translation>KV37 Temperature Transmitter Service Tool Orvalen</translation>
    </message>
</context>
</TS>
